#pragma once
// Damage made on purpose in a closed SQLite file: some pages overwritten.
#include <string>
#include <vector>

namespace kelvora::test {

// Overwrites `count` leaf pages of `table` from the middle of its b-tree (in key
// order, never its last leaf) with a pattern; the page numbers, empty when the
// table has too few leaves. No connection to the file may be open.
std::vector<int> DamageLeafPages(const std::string& path, const std::string& table, int count);

}  // namespace kelvora::test
