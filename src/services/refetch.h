// Reading rows again after they were written (inserts and updates of statements, transactions and
// deltas), by a description whose items are read by position:
//   0 table, 1 database string, 2 auto-increment field, 3 fields to re-read (one per line), 4 key
//   fields (one per line), 5 kind (1: find an insert by the auto-increment field's largest value;
//   2: by the row's WHERE text), 6 sequence name, then per row k: 7 + 2k its WHERE text, 8 + 2k its
//   bookmark.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/param_list.h"
#include "server/server_socket.h"

namespace qzt {

// The non-empty lines of a text.
std::vector<std::string> Lines(const std::string& text);

struct Refetch {
  TVornParamList List;
  Refetch() = default;
  explicit Refetch(std::string_view text) : List(text, 0) {}
  bool Empty() const { return List.Count() == 0; }
  std::string Item(int i);
  int32_t Integer(int i);  // 0 when absent or not a number

  // A provider's hooks: the select text before it runs, the row's stream text after it was read.
  std::function<void(std::string& sql)> OnSQL;
  std::function<void(TDataSet& row, std::string& text)> OnDataSet;

  // The row `k` read again, in the dataset stream form; "" when nothing is read. For inserts of kind 1
  // the generated value is fetched first and the row read by it; kind 2 (and every update) reads by the
  // row's WHERE text. `autoIncValue` receives the row's auto-increment field.
  std::string ReRead(TVornServerSocket& s, TVornThread* thread, TClientConnection* conn, int k, bool update,
                     Variant* autoIncValue = nullptr);
};

}  // namespace qzt
