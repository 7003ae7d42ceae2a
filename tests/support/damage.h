#pragma once
// Damage made on purpose in a closed SQLite file: some pages overwritten.
#include <string>
#include <vector>

namespace kelvora::test {

// Overwrites `count` leaf pages of `table` (or index) from the middle of its
// b-tree in key order (never its last leaf), or its last leaf when `last`, with a
// pattern; the page numbers, empty when it has too few leaves. No connection to
// the file may be open.
std::vector<int> DamageLeafPages(const std::string& path, const std::string& table, int count, bool last = false);

}  // namespace kelvora::test
