#include "trace/zevirodev_bundle.hpp"

#include <optional>
#include <type_traits>

#include "json/messages.hpp"
#include "json/writer.hpp"
#include "storage/time_codec.hpp"

namespace zv {

namespace {

template <class M>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class M>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};

// Appends the value as record_to_ordered_json would write it, but texts, times, JSON values,
// lists and records go straight into the text: no JSON value is built for the hundreds of
// thousands of elements of a large bundle. Other values (numbers, booleans, words) are written
// by their codec.
template <class M>
void append_member(std::string& out, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    append_json_string(out, value);
  } else if constexpr (is_optional<M>::value) {
    if (value) {
      append_member(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<M, UtcTime>) {
    append_json(out, JsonCodec<UtcTime>::write(value));
  } else if constexpr (std::is_same_v<M, Json>) {
    append_json(out, value);
  } else if constexpr (is_vector<M>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_member(out, element);
    }
    out.push_back(']');
  } else if constexpr (record_detail::Record<M>) {
    out.push_back('{');
    record_detail::any_field<M>([&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      constexpr auto& f = record_detail::field_at<M, I>();
      if (I > 0) out.push_back(',');
      append_json_string(out, f.name);
      out.push_back(':');
      append_member(out, value.*(f.member));
      return false;
    });
    out.push_back('}');
  } else {
    append_json(out, record_detail::Codec<M>::to_ordered(value));
  }
}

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

std::string write_zevirodev_bundle(const ZevirodevDataBundle& bundle) {
  std::string out;
  append_member(out, bundle);
  return out;
}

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
