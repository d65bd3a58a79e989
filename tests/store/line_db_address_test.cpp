// How messages name a line database: a sound connection string by its parts, in
// every form libpq reads (the misread ones are refused end to end, in the tray's test).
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
      {"postgresql://vek:p%40ss@db1:5432,db2:5433/line", "db1,db2:5432,5433/line"},
      // A password with a bare "/" cut into a port and a database's name.
      {"postgresql://vek:12/34@host/line", vek::kUnreadableLineDbText},
  };
  for (const auto& [conninfo, named] : cases) EXPECT_EQ(vek::LineDbTarget(conninfo), named) << conninfo;
}

}  // namespace
