/*
 * Changes and reads references of a bare repository through libgit2, and passes commit text and
 * bundle work to the external git program. The methods share only the stored path, and each handle
 * they open is freed on return, except the one that open_deletion moves into a RefDeletion. Notes
 * and bundle imports both end in create_ref, so its checks of id and name hold for them too.
 * Objects go in before the references that name them: write_note stores its blob first, and
 * import_bundle unbundles before it creates references.
 */
#include "shadow_git/git_ref_ops.hpp"

#include <fmt/core.h>
#include <git2.h>

#include <ctime>

#include "shadow_git/git_handles.hpp"
#include "shadow_git/git_process.hpp"
#include "shadow_git/object_writer.hpp"
#include "util/utf8.hpp"

namespace zv {
namespace {

ZevirodevError invalid(std::string text) {
  return ZevirodevError::InvalidOperation(std::move(text));
}

// libgit2's text for the call that just failed, in the same form as the Git variant's.
std::string git_text(int rc) { return GitError::last(rc).display(); }

std::string os_text(int err) { return IoError::from_errno(err).display(); }

Result<git::RepositoryPtr> open_repo(const std::filesystem::path& path) {
  // libgit2 has to be initialised before any other call to it, so this stays ahead of the open.
  git::ensure_initialised();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, path.c_str()); rc < 0) {
    return fail(
        invalid("Cannot open the shadow repository through the reference path: " + git_text(rc)));
  }
  return git::RepositoryPtr(raw);
}

// libgit2 normalises names such as "refs/snapshots//x" when creating or finding references,
// so validity is checked first: such names must fail instead of landing under another name.
bool is_valid_ref_name(const std::string& name) {
  // The return code tells only whether the check ran; the answer itself is in `valid`, so both are
  // tested.
  int valid = 0;
  return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid != 0;
}

std::string std_text(const std::string& bytes) { return lossy_utf8(bytes); }

// Runs a bundle command and maps its failures to "Failed to run git bundle <verb>: ..." and
// "git bundle <verb> failed: ...".
Result<ProcessOutput> run_bundle(const std::string& verb, const std::vector<std::string>& args) {
  ProcessRun run = run_git(args, nullptr, shadow_git_options());
  // A run without output is taken to carry a failure, which is read unchecked. A git killed by a
  // signal does have output, with status -1, and so is reported by the exit status test below.
  if (!run.output) {
    return fail(invalid(
        fmt::format("Failed to run git bundle {}: {}", verb, os_text(run.failure->os_error))));
  }
  if (run.output->exit_status != 0) {
    return fail(
        invalid(fmt::format("git bundle {} failed: {}", verb, std_text(run.output->stderr_bytes))));
  }
  return std::move(*run.output);
}

// Deletes one reference of an open repository.
VoidResult delete_ref_in(git_repository* repo, const std::string& name) {
  if (!is_valid_ref_name(name)) {
    return fail(invalid(fmt::format("Ref not found '{}': invalid reference name", name)));
  }
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo, name.c_str()); rc < 0) {
    return fail(invalid(fmt::format("Ref not found '{}': {}", name, git_text(rc))));
  }
  // Deleting a reference removes it from the repository but does not free the looked-up object, so
  // the handle must own it on the success path as well as on failure.
  git::ReferencePtr ref(raw);
  if (int rc = git_reference_delete(ref.get()); rc < 0) {
    return fail(invalid(fmt::format("Failed to delete ref '{}': {}", name, git_text(rc))));
  }
  return {};
}

}  // namespace

Result<GitRefOps> GitRefOps::create(std::filesystem::path path) {
  // The handle is dropped at once; only the error matters here, and it has to be seen before
  // `path` is moved from.
  ZV_TRY(open_repo(path));
  return GitRefOps(std::move(path));
}

VoidResult GitRefOps::create_ref(const std::string& name, const std::string& target) const {
  git::RepositoryPtr repo = ZV_TRY(open_repo(path_));
  git_oid oid;
  // git_oid_fromstr would accept the first 40 digits of a longer text.
  if (target.size() != GIT_OID_HEXSZ) {
    return fail(invalid(fmt::format("Invalid OID hex '{}': {}", target,
                                    target.size() < GIT_OID_HEXSZ ? "too short" : "too long")));
  }
  if (int rc = git_oid_fromstrn(&oid, target.data(), target.size()); rc < 0) {
    return fail(invalid(fmt::format("Invalid OID hex '{}': {}", target, git_text(rc))));
  }
  if (!is_valid_ref_name(name)) {
    return fail(invalid(fmt::format("Failed to create ref '{}': invalid reference name", name)));
  }
  git_reference* raw = nullptr;
  std::string log = "create ref " + name;
  // The 1 is libgit2's force flag: without it an existing reference of this name would be an error
  // instead of being replaced.
  if (int rc = git_reference_create(&raw, repo.get(), name.c_str(), &oid, 1, log.c_str()); rc < 0) {
    return fail(invalid(fmt::format("Failed to create ref '{}': {}", name, git_text(rc))));
  }
  // Takes the new reference only to free it.
  git::ReferencePtr ref(raw);
  return {};
}

VoidResult GitRefOps::delete_ref(const std::string& name) const {
  git::RepositoryPtr repo = ZV_TRY(open_repo(path_));
  return delete_ref_in(repo.get(), name);
}

void RefDeletion::delete_refs(const std::vector<std::string>& names) const {
  for (const std::string& name : names) (void)delete_ref_in(repo_.get(), name);
}

// The returned object owns the open repository and keeps it open until it is destroyed,
// independently of this GitRefOps.
Result<RefDeletion> GitRefOps::open_deletion() const {
  return RefDeletion(ZV_TRY(open_repo(path_)));
}

Result<std::optional<std::string>> GitRefOps::find_latest_commit_for_ref(
    const std::string& name) const {
  git::RepositoryPtr repo = ZV_TRY(open_repo(path_));
  if (!is_valid_ref_name(name)) return std::optional<std::string>{};
  git_reference* raw = nullptr;
  // Every lookup error counts as "no such reference", not only a missing one; the caller gets an
  // error only when the repository cannot be opened.
  if (git_reference_lookup(&raw, repo.get(), name.c_str()) < 0) return std::optional<std::string>{};
  git::ReferencePtr ref(raw);
  const git_oid* target = git_reference_target(ref.get());  // null for a symbolic reference
  if (target == nullptr) return std::optional<std::string>{};
  // `target` points into `ref`, so it is turned into text while `ref` is still alive.
  return std::optional<std::string>{git::to_hex(*target)};
}

VoidResult GitRefOps::write_note(const std::string& commit, const std::string& text) const {
  git::RepositoryPtr repo = ZV_TRY(open_repo(path_));
  git_oid commit_oid;
  if (commit.size() != GIT_OID_HEXSZ) {
    return fail(invalid(fmt::format("Invalid commit OID: {}",
                                    commit.size() < GIT_OID_HEXSZ ? "too short" : "too long")));
  }
  // The parsed id is not used further: this only proves that the text is a full hex id before it
  // becomes part of a reference name. Whether such a commit exists is not checked.
  if (int rc = git_oid_fromstrn(&commit_oid, commit.data(), commit.size()); rc < 0) {
    return fail(invalid(fmt::format("Invalid commit OID: {}", git_text(rc))));
  }
  auto blob = git::write_blob_if_missing(repo.get(), text);
  if (!blob) {
    return fail(
        invalid(fmt::format("Failed to write note blob: {}", blob.error().git().display())));
  }
  // create_ref opens the repository for itself, so this handle is released first.
  repo.reset();
  // The reference points straight at the blob, not at a commit with a notes tree. A second note
  // for the same commit replaces the first, as create_ref overwrites.
  return create_ref("refs/notes/snapshots/" + commit, git::to_hex(*blob));
}

// The offset is looked up for the given moment, so daylight saving is respected. An offset of
// -12600 seconds gives '-', then 12600 / 60 = 210 minutes, then 3 and 30: "-0330". The sign is
// taken off first, because division and remainder of a negative number would both be negative. A
// time that cannot be converted counts as UTC.
std::string git_zone_offset(long long time) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "+0000";
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  long minutes = offset / 60;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

// Git fixes the order of these lines, and the empty line ends the headers. The message is added as
// it stands, without a final newline, so the same arguments give the same bytes and therefore the
// same object id.
std::string raw_commit_text(const std::string& tree, const std::optional<std::string>& parent,
                            const std::string& message, const std::string& name,
                            const std::string& email, long long time, const std::string& zone) {
  std::string text = fmt::format("tree {}\n", tree);
  if (parent) text += fmt::format("parent {}\n", *parent);
  text += fmt::format("author {} <{}> {} {}\n", name, email, time, zone);
  text += fmt::format("committer {} <{}> {} {}\n", name, email, time, zone);
  text += "\n";
  text += message;
  return text;
}

Result<std::string> GitRefOps::create_commit(const std::string& tree,
                                             const std::optional<std::string>& parent,
                                             const std::string& message,
                                             const std::string& author_name,
                                             const std::string& author_email) const {
  // One clock reading serves both the time and its zone, so the two cannot disagree across a
  // daylight saving change.
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string text =
      raw_commit_text(tree, parent, message, author_name, author_email, now, git_zone_offset(now));
  // `-w` stores the object as well as printing its id. No reference is made here, so the commit
  // stays unreachable until the caller points one at it.
  ProcessRun run = run_git({"-C", path_.string(), "hash-object", "-t", "commit", "-w", "--stdin"},
                           &text, shadow_git_options());
  if (run.failure) {
    const std::string os = os_text(run.failure->os_error);
    // Each stage returns, so past this block `run.output` is set.
    switch (run.failure->stage) {
      case ProcessFailure::Stage::Spawn:
        return fail(invalid("Failed to spawn git hash-object: " + os));
      case ProcessFailure::Stage::WriteInput:
        return fail(invalid("Failed to write commit data: " + os));
      case ProcessFailure::Stage::Wait:
        return fail(invalid("git hash-object failed: " + os));
    }
  }
  if (run.output->exit_status != 0) {
    return fail(invalid("git hash-object failed: " + std_text(run.output->stderr_bytes)));
  }
  // Git ends the id with a newline, which has to go: create_ref takes exactly 40 characters.
  return trimmed_output_text(run.output->stdout_bytes);
}

VoidResult GitRefOps::export_bundle(const std::string& output_path,
                                    const std::vector<std::string>& refs,
                                    const std::vector<std::string>& basis_refs) const {
  std::vector<std::string> args{"-C", path_.string(), "bundle", "create", output_path};
  args.insert(args.end(), refs.begin(), refs.end());
  // A leading "^" leaves out whatever is reachable from that reference. With refs {"refs/a"} and
  // basis {"refs/b"} the command ends in "refs/a ^refs/b". Because of `-C`, a relative output path
  // is taken from the repository's directory.
  for (const auto& basis : basis_refs) args.push_back("^" + basis);
  ZV_TRY(run_bundle("create", args));
  return {};
}

// Git prints the id first, and the pairs put the name first. "ab refs/x\r\ncd refs/y" gives
// ("refs/x", "ab") and ("refs/y", "cd").
std::vector<std::pair<std::string, std::string>> parse_unbundle_output(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    // For an unterminated last line this lands one past the size, which still ends the loop.
    pos = end + 1;
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // Only the first space splits the line; later ones stay in the name.
    pairs.emplace_back(line.substr(space + 1), line.substr(0, space));
  }
  return pairs;
}

Result<std::vector<std::pair<std::string, std::string>>> GitRefOps::import_bundle(
    const std::string& bundle_path) const {
  ProcessOutput out =
      ZV_TRY(run_bundle("unbundle", {"-C", path_.string(), "bundle", "unbundle", bundle_path}));
  auto pairs = parse_unbundle_output(std_text(out.stdout_bytes));
  // `git bundle unbundle` stores the objects and merely lists the references, so they are created
  // here. The first failure ends the import, and references already created stay.
  for (const auto& [name, oid] : pairs) ZV_TRY(create_ref(name, oid));
  return pairs;
}

}  // namespace zv
