#pragma once
// A run's query as a seller reads it, not as command-line options.
#include <string>

namespace kelvora::history {

// The query of a run of `kind` (the command's arguments joined by one blank, as
// recorded; UTF-8) in words: 关键词「连衣裙」3 页, 店铺「蓝天小铺」, 列表 5 个地址,
// 类目 30 › 50000436, ... A query it cannot read is given back as it is.
std::string RunQueryWords(const std::string& kind, const std::string& query);

}  // namespace kelvora::history
