#pragma once
// One recorded run as every front end records it: a search, a lookup list, a
// retry or a watch. It begins once the run's input is accepted (a refused one
// records nothing), takes each row as it is finished, and ends with the run's
// state. Without a sink (no history in use) every call does nothing.
#include <cstdint>
#include <string>

#include "history/run_sink.h"

namespace kelvora::history {

class RecordedRun {
 public:
  RecordedRun() = default;
  // kind and query UTF-8: the command's name and its query.
  RecordedRun(RunSink* sink, std::string kind, std::string query)
      : recorder_(sink), kind_(std::move(kind)), query_(std::move(query)) {}

  bool recording() const { return recorder_ != nullptr; }
  RunSink* sink() const { return recorder_; }
  const std::string& kind() const { return kind_; }
  const std::string& query() const { return query_; }
  // Begins the run once; later calls do nothing.
  void begin();
  // Begins it with a query of its own (a watch's shop, say).
  void begin(const std::string& query);
  bool begun() const { return begun_; }
  // One finished row (GBK cells, as the results table holds them); nothing before begin().
  void row(const RowCells& cells, const RowFailures& failures);
  // Ends the run once; nothing when it never began.
  void end(RunState state);
  bool ended() const { return ended_; }
  // Waits until the run is on the disk: its id, 0 when it could not be written whole.
  int64_t flushedId();

 private:
  RunSink* recorder_ = nullptr;
  std::string kind_, query_;
  bool begun_ = false;
  bool ended_ = false;
};

}  // namespace kelvora::history
