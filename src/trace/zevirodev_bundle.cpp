#include "trace/zevirodev_bundle.hpp"

#include "json/messages.hpp"
#include "json/writer.hpp"

namespace zv {

namespace {

template <class X>
void append_member(std::string& out, const std::vector<X>& list) {
  out.push_back('[');
  bool first = true;
  for (const X& element : list) {
    if (!first) out.push_back(',');
    first = false;
    append_json(out, record_to_ordered_json(element));
  }
  out.push_back(']');
}

template <class M>
void append_member(std::string& out, const M& value) {
  append_json(out, record_detail::Codec<M>::to_ordered(value));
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
  using B = ZevirodevDataBundle;
  std::string out;
  out.push_back('{');
  record_detail::any_field<B>([&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    constexpr auto& f = record_detail::field_at<B, I>();
    if (I > 0) out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    append_member(out, bundle.*(f.member));
    return false;
  });
  out.push_back('}');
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
