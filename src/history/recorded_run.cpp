/*
 * Forwards a run's begin, its rows and its end to the RunSink. The begun_ and ended_ flags drop
 * any row sent before begin or after end, and let begin and end through at most once.
 */
#include "history/recorded_run.h"

namespace kelvora::history {

void RecordedRun::begin() { begin(query_); }

void RecordedRun::begin(const std::string& query) {
  if (!recorder_ || begun_) return;
  begun_ = true;
  query_ = query;
  recorder_->beginRun(kind_, query_);
}

void RecordedRun::row(const RowCells& cells, const RowFailures& failures) {
  if (recorder_ && begun_ && !ended_) recorder_->addRow(cells, failures);
}

void RecordedRun::end(RunState state) {
  if (!recorder_ || !begun_ || ended_) return;
  ended_ = true;
  recorder_->endRun(state);
}

int64_t RecordedRun::flushedId() {
  if (!recorder_ || !begun_) return 0;
  return recorder_->flush() ? recorder_->currentRunId() : 0;
}

}  // namespace kelvora::history
