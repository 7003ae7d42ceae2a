#pragma once
// Where recorded runs go: the history recorder itself, or a front end's keeper of
// it (the desktop's, which opens the file off the UI thread and stops recording
// when it finds the file damaged). A RecordedRun writes through one.
#include <cstdint>
#include <string>

#include "history/history_file.h"
#include "results/results_table.h"

namespace kelvora::history {

class RunSink {
 public:
  virtual ~RunSink() = default;
  // kind and query UTF-8; the start time is taken now.
  virtual void beginRun(const std::string& kind, const std::string& query) = 0;
  // One finished row (GBK cells, as the results table holds them).
  virtual void addRow(const RowCells& cells, const RowFailures& failures) = 0;
  virtual void endRun(RunState state) = 0;
  // Waits until everything recorded so far is on the disk; true when it all was.
  virtual bool flush() = 0;
  // The id of the run begun last, once written; 0 when not known.
  virtual int64_t currentRunId() const { return 0; }
};

}  // namespace kelvora::history
