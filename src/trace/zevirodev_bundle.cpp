#include "trace/zevirodev_bundle.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "json/messages.hpp"
#include "json/writer.hpp"
#include "storage/time_codec.hpp"

namespace zv {

namespace {

// Appends to a document's text as record_to_ordered_json would write, but texts, times, JSON
// values, lists and records go straight into the text: no JSON value is built for the hundreds
// of thousands of elements of a large bundle. Other values (numbers, booleans, words) are
// written by their codec. After each list element, text that has grown to the piece size is
// handed over, so the whole document need not exist at once.
class TextAppender {
 public:
  TextAppender(std::string& out, std::size_t piece_size,
               const std::function<void(std::string)>& take)
      : out_(out), piece_size_(piece_size), take_(take) {}

  // The bundle's members from `from` up to (not including) `to`, with the brackets of the whole
  // object where the range begins or ends it.
  void members(const ZevirodevDataBundle& bundle, std::size_t from, std::size_t to) {
    using B = ZevirodevDataBundle;
    if (from == 0 && to > 0) out_.push_back('{');
    record_detail::any_field<B>([&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      if (I < from || I >= to) return false;
      const auto& member = bundle.*(record_detail::field_at<B, I>().member);
      append_name(I, record_detail::field_at<B, I>().name);
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>,
                                   std::vector<ExecutionTrace>>) {
        append_traces(member, bundle.kept_records_texts);
      } else {
        append_member(member);
      }
      return false;
    });
    if (to == record_detail::field_count<B> && from < to) out_.push_back('}');
  }

 private:
  void append_name(std::size_t index, std::string_view name) {
    if (index > 0) out_.push_back(',');
    append_json_string(out_, name);
    out_.push_back(':');
  }

  template <class T>
  void append_record(const T& value) {
    out_.push_back('{');
    record_detail::any_field<T>([&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      constexpr auto& f = record_detail::field_at<T, I>();
      append_name(I, f.name);
      append_member(value.*(f.member));
      return false;
    });
    out_.push_back('}');
  }

  template <class M>
  void append_member(const M& value) {
    if constexpr (std::is_same_v<M, std::string>) {
      append_json_string(out_, value);
    } else if constexpr (record_detail::is_optional<M>) {
      if (value) {
        append_member(*value);
      } else {
        out_ += "null";
      }
    } else if constexpr (std::is_same_v<M, UtcTime>) {
      // A time's text never needs an escape.
      out_.push_back('"');
      append_json_time(out_, value);
      out_.push_back('"');
    } else if constexpr (std::is_same_v<M, Json>) {
      append_json(out_, value);
    } else if constexpr (record_detail::is_vector<M>) {
      out_.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_.push_back(',');
        first = false;
        append_member(element);
        hand_over_if_full();
      }
      out_.push_back(']');
    } else if constexpr (record_detail::Record<M>) {
      append_record(value);
    } else {
      append_json(out_, record_detail::Codec<M>::to_ordered(value));
    }
  }

  // The traces, each with its kept records text, where it has one, in place of its records.
  void append_traces(const std::vector<ExecutionTrace>& traces,
                     const std::vector<std::string>& kept_texts) {
    out_.push_back('[');
    for (std::size_t i = 0; i < traces.size(); ++i) {
      if (i > 0) out_.push_back(',');
      const ExecutionTrace& trace = traces[i];
      const bool kept = i < kept_texts.size() && !kept_texts[i].empty();
      out_.push_back('{');
      record_detail::any_field<ExecutionTrace>([&](auto index) {
        constexpr std::size_t I = decltype(index)::value;
        constexpr auto& f = record_detail::field_at<ExecutionTrace, I>();
        append_name(I, f.name);
        if constexpr (std::is_same_v<record_detail::field_type<ExecutionTrace, I>,
                                     std::vector<TraceRecord>>) {
          if (kept) {
            out_ += kept_texts[i];
            return false;
          }
        }
        append_member(trace.*(f.member));
        return false;
      });
      out_.push_back('}');
      hand_over_if_full();
    }
    out_.push_back(']');
  }

  void hand_over_if_full() {
    if (!take_ || out_.size() < piece_size_) return;
    take_(std::exchange(out_, std::string()));
    out_.reserve(piece_size_ + piece_size_ / 8);
  }

  std::string& out_;
  const std::size_t piece_size_;
  const std::function<void(std::string)>& take_;
};

}  // namespace

ZevirodevDataSummary ZevirodevDataSummary::of(const ZevirodevDataBundle& bundle) {
  return ZevirodevDataSummary{
      .snapshots_count = bundle.snapshots.size(),
      .commits_count = bundle.commits.size(),
      .execution_traces_count = bundle.execution_traces.size(),
      .trace_records_count = bundle.trace_records.size(),
      .agent_runs_count = bundle.agent_runs.size(),
  };
}

ZevirodevDocumentWriter::ZevirodevDocumentWriter(std::size_t piece_size,
                                                 std::function<void(std::string)> take)
    : piece_size_(piece_size), take_(std::move(take)) {}

void ZevirodevDocumentWriter::write_through(const ZevirodevDataBundle& bundle,
                                            std::size_t complete) {
  complete = std::min(complete, kMembers);
  if (complete <= written_) return;
  TextAppender(out_, piece_size_, take_).members(bundle, written_, complete);
  written_ = complete;
}

std::string ZevirodevDocumentWriter::finish(const ZevirodevDataBundle& bundle) {
  write_through(bundle, kMembers);
  if (take_ && !out_.empty()) take_(std::exchange(out_, std::string()));
  return std::exchange(out_, std::string());
}

std::string write_zevirodev_bundle(const ZevirodevDataBundle& bundle) {
  return ZevirodevDocumentWriter(0, nullptr).finish(bundle);
}

template Result<ZevirodevDataBundle> read_record_text<ZevirodevDataBundle>(std::string_view text);

std::expected<ImportedRef, std::string> JsonCodec<ImportedRef>::read(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_found(value, "a tuple of size 2"));
  if (value.size() != 2) {
    return std::unexpected(invalid_length_message(value.size(), "a tuple of size 2"));
  }
  if (!value[0].is_string()) return std::unexpected(invalid_type_found(value[0], "a string"));
  if (!value[1].is_string()) return std::unexpected(invalid_type_found(value[1], "a string"));
  return ImportedRef(value[0].get<std::string>(), value[1].get<std::string>());
}

}  // namespace zv
