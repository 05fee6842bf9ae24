// Method group of the execution trace methods: the traces of a file, of a thread, the most
// recent ones, one execution trace, the pending ingestions, and the ingestion of a trace
// recorded in another environment. Each method reads its params, does its database work in one
// closure on the database thread, and answers a JSON value.
#pragma once

#include <memory>

#include "error.hpp"
#include "json/json.hpp"

namespace zv {

class AsyncDb;
struct IngestionSummary;

// An ingestion as the methods answer it: every member of the summary, under its own name.
Json ingestion_summary_result(const IngestionSummary& summary);

class TraceMethods {
 public:
  explicit TraceMethods(std::shared_ptr<AsyncDb> db);

  Result<Json> ingest_trace(Json params) const;
  Result<Json> get_file_trace(Json params) const;
  Result<Json> get_thread_trace(Json params) const;
  Result<Json> get_recent_traces(Json params) const;
  Result<Json> get_execution_trace(Json params) const;
  Result<Json> get_pending_ingestions(Json params) const;

 private:
  std::shared_ptr<AsyncDb> db_;
};

}  // namespace zv
