// The recorded run every front end records through: begun once its input is
// accepted, rows only between its beginning and its end, ended once.
#include <gtest/gtest.h>

#include "history/recorded_run.h"

namespace kelvora::history {
namespace {

struct SinkLog : RunSink {
  std::vector<std::string> said;
  void beginRun(const std::string& kind, const std::string& query) override {
    said.push_back("begin " + kind + " " + query);
  }
  void addRow(const RowCells& cells, const RowFailures&) override { said.push_back("row " + cells[0]); }
  void endRun(RunState state) override { said.push_back(std::string("end ") + RunStateName(state)); }
  bool flush() override {
    said.push_back("flush");
    return flushes;
  }
  int64_t currentRunId() const override { return 7; }
  bool flushes = true;
};

RowCells Row(const std::string& first) {
  RowCells cells;
  cells[0] = first;
  return cells;
}

TEST(RecordedRun, BegunOnceRowsInsideEndedOnce) {
  SinkLog sink;
  RecordedRun run(&sink, "watch", "");
  run.row(Row("early"), {});  // before the beginning: a refused input records nothing
  run.end(RunState::Done);
  EXPECT_TRUE(sink.said.empty());
  run.begin("蓝天小铺");
  run.begin("other");
  run.row(Row("1"), {});
  run.end(RunState::Partial);
  run.row(Row("late"), {});
  run.end(RunState::Done);
  EXPECT_EQ(run.flushedId(), 7);
  sink.flushes = false;
  EXPECT_EQ(run.flushedId(), 0);  // not written whole: no run to compare
  const std::vector<std::string> want = {"begin watch 蓝天小铺", "row 1", "end partial", "flush", "flush"};
  EXPECT_EQ(sink.said, want);
  EXPECT_EQ(run.query(), "蓝天小铺");
}

TEST(RecordedRun, WithoutASinkNothingHappens) {
  RecordedRun run(nullptr, "keyword", "x");
  EXPECT_FALSE(run.recording());
  run.begin();
  run.row(Row("1"), {});
  run.end(RunState::Done);
  EXPECT_EQ(run.flushedId(), 0);
}

}  // namespace
}  // namespace kelvora::history
