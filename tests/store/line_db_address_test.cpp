// What a message may say of a line database's connection string: where it
// points when the string reads soundly, and never a piece of a misread one.
#include <gtest/gtest.h>

#include "store/line_db.h"
#include "store/line_db_address.h"

namespace {

TEST(LineDbTarget, NamesASoundStringByItsPartsAndAMisreadOneNotAtAll) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://vek:pw@line.example:5433/records", "line.example:5433/records"},
      {"postgres://vek@[::1]/records?sslmode=verify-full", "::1/records"},
      {"host=/run/postgresql port=5432 user=vek password='a b' dbname=line", "/run/postgresql:5432/line"},
      {"hostaddr=10.0.0.7 dbname=line", "10.0.0.7/line"},
      {"service=line-db", "service line-db"},
      {"dbname=line", "the local server/line"},
      {"postgresql://vek:p%40ss@db1:5432,db2:5433/line", "db1,db2:5432,5433/line"},
      {"postgresql://vek:pw%zz@host/line", vek::kUnreadableLineDbText},
      {"postgresql://vek:p@ss@host/line", vek::kUnreadableLineDbText},
      {"postgresql://vek:p/ss@host/line", vek::kUnreadableLineDbText},
      {"postgresql://vek:12/34@host/line", vek::kUnreadableLineDbText},
      {"postgresql://vek:pw@[::1/line", vek::kUnreadableLineDbText},
      {"host=db password=a b dbname=line", vek::kUnreadableLineDbText},
      {"host=db port=5432x dbname=line", vek::kUnreadableLineDbText},
  };
  for (const auto& [conninfo, named] : cases) {
    EXPECT_EQ(vek::LineDbTarget(conninfo), named) << conninfo;
    // A misread string is never handed to libpq, whose words would quote it.
    std::string reason;
    if (named == std::string(vek::kUnreadableLineDbText))
      EXPECT_TRUE(!vek::LineDb::Connect(conninfo, reason) && reason == named) << conninfo << ": " << reason;
  }
}

}  // namespace
