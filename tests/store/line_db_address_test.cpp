#include "store/line_db.h"
#include "store/line_db_address.h"

#include <gtest/gtest.h>

// Strings written wrongly as people do, every piece of every password "pwx": the
// pages, stderr and vek.log name the target read for sure, or the fixed text.
TEST(LineDbTarget, AMisWrittenConnectionStringShowsNoPieceOfItsPassword) {
  const char* const kNo = vek::kUnreadableLineDbText;
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:pwx@h:5432/db", "h:5432/db"}, {"postgresql://u:pwx@pwx@h/db", kNo},
      {"postgresql://u:pwx/pwx@h/db", kNo}, {"postgresql://u:pwx?pwx@h/db", "h/db"}, {"postgresql://u:pwx%@h", kNo},
      {"postgresql://u:pwx@pwx?application_name=x@h/db", kNo}, {"postgresql://u:pwx@pwx?application_name=x@h", kNo},
      {"postgres://u:pwx@h/d?b@pwx", kNo}, {"postgresql://u:pwx:pwx@h/db", "h/db"}, {"postgresql://u:pwx#pwx@h/db", "h/db"},
      {"postgresql://u:pwx%40pwx@h/db", "h/db"}, {"postgresql://u:pwx,pwx@h/db", "h/db"}, {"postgresql://u:pwx[@h", "h"},
      {"postgresql://h/db?password=pwx@pwx", "h/db"}, {"postgresql://h/db?password=pwx&pwx", kNo},
      {"postgresql://h/db?password=pwx/pwx", "h/db"}, {"postgresql://u:pwx pwx@h/db", "h/db"},
      {"host=h dbname=db password=pwx", "h/db"}, {"host=h dbname='x password=pwx'", kNo},
      {"host=h dbname='x password=pwx", kNo}, {"host=h dbname=x' password=pwx'", kNo},
      {"host=h dbname=\"x password=pwx\"", kNo}, {"host=h password=pwx pwx dbname=db", kNo},
      {"host=h password='pwx pwx dbname=db", kNo}, {"host='h password=pwx' dbname=db", kNo},
      {"host=h port='5432 password=pwx'", kNo}, {"host=h password=pwx\\ pwx dbname=db", "h/db"},
      {"service='s password=pwx'", kNo}, {"host=h password = pwx", "h"}};
  for (const auto& [conninfo, shown] : cases) EXPECT_EQ(vek::LineDbTarget(conninfo), shown) << conninfo;
}
