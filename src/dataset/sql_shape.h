// The grammar of the statements TVornSQLGenerator writes, for holding every generated statement to it
// (the generator's tests and the delta fuzz target do): a name or value of a client's row that could
// make a statement do more than change its one row would break it.
//   UPDATE t SET c = :p [,c = :p]... Where cond [ AND cond]... [ ]
//   DELETE FROM t Where cond [ AND cond]... [ ]
//   Insert Into t (c[,c]...) CR Values ( :p[, :p]...)
//   cond: c = :p | c IS NULL      c: [t.]name      t, name: a plain identifier or a "quoted" one
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qzt {

struct TStatementShape {
  std::string Fault;                  // "" when the statement keeps to the grammar
  std::vector<std::string> Compared;  // the names the WHERE clause compares, as written
  std::vector<std::string> Params;    // the parameters, in order
};

TStatementShape GeneratedStatementShape(std::string_view sql);

}  // namespace qzt
