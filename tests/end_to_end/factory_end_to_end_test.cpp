// vek-factory end to end: a tray of simulated modules in this process, published
// in one port map, and vek-factory as a child process running one vek-cli per
// module in the folders of its working directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "factory/factory_journal.h"
#include "factory_process.h"
#include "pg_cluster.h"
#include "store/line_db.h"
#include "images/platform_profile.h"
#include "link/port_map_source.h"
#include "records/job_records.h"
#include "store/station_db.h"
#include "sim/demo_images.h"
#include "silent_line_database.h"
#include "sim/sim_tray.h"
#include "test_paths.h"
#include "test_support.h"
#include "upgradable_module.h"

namespace {

using vektest::Clock;
using vektest::FactoryProcess;
using NvSnapshot = std::vector<std::vector<sim::NvBytes>>;

constexpr auto kJobBound = std::chrono::seconds(60);
constexpr char kFirstUsbPath[] = "3-1.1";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = vektest::ReadWhole(path);
  return {text.begin(), text.end()};
}

// The flash holds exactly the platform's images and partition table, byte for byte.
void ExpectFlashHoldsImages(sim::SimModule& module, const std::string& images) {
  const vek::PlatformProfile& profile = *vek::ProfileOf(vek::PLATFORM_6280);
  sim::SimDevice& device = module.device();
  std::lock_guard lock(device.mutex);
  std::set<uint8_t> expected, written;
  for (const auto& image : profile.images) expected.insert(image.type);
  for (const auto& [type, image] : device.flash) written.insert(type);
  EXPECT_EQ(written, expected) << module.options().usb.path;
  for (const auto& image : profile.images) {
    const auto found = device.flash.find(image.type);
    vek::ImageSlot slot;
    if (found == device.flash.end() || !vek::SlotOfImageData(image.type, slot)) continue;
    EXPECT_EQ(found->second.data, ReadBytes(images + "/" + vek::SlotFileName(slot, profile)))
        << module.options().usb.path << " image " << int(image.type);
    if (vek::SlotOfImageHeader(image.type, slot)) {
      EXPECT_EQ(found->second.header, ReadBytes(images + "/" + vek::SlotFileName(slot, profile)));
    }
  }
  EXPECT_EQ(device.partition_table, ReadBytes(images + "/partition.mbn")) << module.options().usb.path;
}

bool FlashEmpty(sim::SimModule& module) {
  std::lock_guard lock(module.device().mutex);
  return module.device().flash.empty();
}

class FactoryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = dir_.File("images");
    ASSERT_TRUE(sim::WriteImageFolder(images_, vek::PLATFORM_6280, 16 * 1024, 32 * 1024));
    std::filesystem::create_directory(dir_.File("work"));
    std::filesystem::create_directory(dir_.File("run"));
  }

  // `count` ZX2180 modules at 3-1.1, 3-1.2, ...; `faults` as vek-sim's --fault takes them. A
  // second tray (another station's) has a port map and USB paths of its own; Module()
  // counts on from the first tray's.
  void StartTray(size_t count, const std::vector<std::string>& faults = {}, const std::string& ports = "ports",
                 const char* first_usb_path = kFirstUsbPath) {
    sim::SimModuleOptions first = vektest::UpgradableModuleOptions(dir_.File(ports));
    first.usb.path = first_usb_path;
    first.nv.reset_by_download = nv_reset_by_download_;
    first.at.imei = sim::TrayImei(first.at.imei, nv_before_.size());  // a second tray's modules are others
    first.nv.seed += static_cast<uint32_t>(nv_before_.size());
    auto modules = sim::TrayModuleOptions(first, count, nullptr);
    ASSERT_TRUE(modules);
    auto& tray = trays_.emplace_back(std::make_unique<sim::SimTray>(std::move(*modules)));
    for (const auto& text : faults) {
      const auto fault = sim::ParseTargetedFault(text, count);
      ASSERT_TRUE(fault) << text;
      tray->module(*fault->module).faults().Add(fault->rule);
    }
    std::string error;
    ASSERT_TRUE(tray->Start(&error)) << error;
    for (size_t i = 0; i < count; ++i) nv_before_.push_back(tray->module(i).device().nv.Snapshot());
  }
  sim::SimModule& Module(size_t index) {
    for (size_t tray = 0;; index -= trays_[tray++]->size())
      if (index < trays_[tray]->size()) return trays_[tray]->module(index);
  }
  std::string UsbPath(size_t index) { return Module(index).options().usb.path; }
  std::string Folder(const std::string& usb_path) const { return dir_.File(work_ + "/" + usb_path); }

  // vek-factory in the working folder (a station's own, and the port map its tray
  // is in), its output in <run>.out, its report in <run>.jsonl.
  std::unique_ptr<FactoryProcess> Factory(std::vector<std::string> args, const std::string& work = "work",
                                          const std::string& ports = "ports") {
    const std::string run = dir_.File("run-" + std::to_string(++runs_));
    report_ = run + ".jsonl";
    work_ = work;
    std::filesystem::create_directories(dir_.File(work_));
    args.insert(args.begin(), {"--port-map", dir_.File(ports), "--images", images_, "--report", report_});
    if (launcher_.empty())
      return std::make_unique<FactoryProcess>(args, dir_.File(work_), dir_.File("run"), run + ".out");
    args.insert(args.begin(), vektest::FactoryProgramPath());
    args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
    return std::make_unique<FactoryProcess>(args, dir_.File(work_), dir_.File("run"), run + ".out", "0.2",
                                            launcher_.front());
  }

  // The port map lists the module's ports (or none of them).
  bool Listed(const std::string& usb_path) const {
    for (const auto& entry : vek::PortMapSource(dir_.File("ports")).ListPorts())
      if (entry.usb_path == usb_path) return true;
    return false;
  }
  bool AwaitListed(const std::string& usb_path, bool listed) {
    return vektest::AwaitInFolder(dir_.path(), [&] { return Listed(usb_path) == listed; }, std::chrono::seconds(10));
  }

  // Waits until one of the modules' jobs has begun and its "vek.log" holds `text`; its USB path.
  std::optional<std::string> AwaitJobLog(const std::vector<std::string>& usb_paths, const std::string& text) {
    std::string begun;
    const auto any_begun = [&] {
      for (const std::string& usb_path : usb_paths)
        if (std::filesystem::exists(Folder(usb_path))) begun = usb_path;
      return !begun.empty();
    };
    if (!vektest::AwaitInFolder(dir_.File("work"), any_begun, kJobBound)) return std::nullopt;
    const std::string log = Folder(begun) + "/vek.log";
    if (!vektest::AwaitInFolder(Folder(begun), [&] { return Contains(vektest::ReadWhole(log), text); }, kJobBound))
      return std::nullopt;
    return begun;
  }

  // Every line of the last run's report, parsed; a line that is no JSON object fails the test.
  std::vector<nlohmann::json> ReportLines() const {
    std::vector<nlohmann::json> lines;
    const std::string text = vektest::ReadWhole(report_);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the report ends in a partial line";
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      nlohmann::json line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      EXPECT_TRUE(line.is_object()) << text.substr(start, end - start);
      if (line.is_object()) lines.push_back(std::move(line));
    }
    return lines;
  }
  // The report lines by USB path; every line has every field, each of its type.
  std::map<std::string, nlohmann::json> ReportByUsbPath() const {
    std::map<std::string, nlohmann::json> by_path;
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const nlohmann::json& line : ReportLines()) {
      const std::string usb_path = line.value("usb_path", "");
      SCOPED_TRACE(line.dump());
      for (const char* text : {"time", "usb_path", "port", "imei", "product", "version_before", "version_after",
                               "image_set_sha256", "result", "text", "folder"})
        EXPECT_TRUE(line.contains(text) && line[text].is_string()) << text;
      for (const char* number : {"exit_status", "duration"})
        EXPECT_TRUE(line.contains(number) && line[number].is_number()) << number;
      EXPECT_TRUE(line.contains("nv_records_refused") &&
                  (line["nv_records_refused"].is_number_integer() || line["nv_records_refused"].is_null()));
      EXPECT_TRUE(std::regex_match(line.value("time", ""), utc));
      EXPECT_EQ(line.value("folder", ""), Folder(usb_path));
      EXPECT_GT(line.value("duration", 0.0), 0.0);
      EXPECT_TRUE(by_path.emplace(usb_path, line).second) << "two lines for " << usb_path;
    }
    return by_path;
  }
  // `from_firmware`: the job found the module in its firmware (read its version, backed up and restored).
  void ExpectSucceeded(const std::map<std::string, nlohmann::json>& report, size_t index, bool from_firmware = true) {
    ASSERT_TRUE(report.contains(UsbPath(index))) << UsbPath(index);
    const nlohmann::json& line = report.at(UsbPath(index));
    EXPECT_EQ(line["result"], "succeeded") << line.dump();
    EXPECT_EQ(line["exit_status"], 0);
    EXPECT_EQ(line["version_after"], "ZX2180_SIM_V1.1");
    if (from_firmware) {
      EXPECT_EQ(line["nv_records_refused"], 0);
      EXPECT_EQ(line["imei"], Module(index).options().at.imei);
      EXPECT_EQ(line["version_before"], "ZX2180_SIM_V1.0");
    }
    ExpectFlashHoldsImages(Module(index), images_);
    EXPECT_TRUE(Module(index).device().nv.Snapshot() == nv_before_[index]) << UsbPath(index) << "'s NV store changed";
  }

  vektest::TempDir dir_;
  std::string images_, report_, work_ = "work";
  std::vector<std::unique_ptr<sim::SimTray>> trays_;
  bool nv_reset_by_download_ = false;
  std::vector<NvSnapshot> nv_before_;
  int runs_ = 0;
  std::vector<std::string> launcher_;  // runs vek-factory when given: the program, then its arguments
};

TEST_F(FactoryEndToEnd, AFaultyModuleFailsAloneAndItsReportLineSaysWhat) {
  // Module 2's flash refuses a write; module 3 answers one NV read with another code each time it is asked.
  StartTray(3, {"2@programmer:07:refuse:13", "3@firmware:26:refuse:13:3:3000"});
  // The tray page's address is taken by another program: said once, and the jobs go on.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(taken, 1) | getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto factory = Factory({"--count", "3", "--http", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  const auto status = factory->Wait(kJobBound);
  close(taken);
  const std::string output = factory->Output();
  ASSERT_EQ(status, 1) << output;
  EXPECT_EQ(std::regex_search(output, std::regex("tray page not served: address already in use\\n")), true) << output;
  EXPECT_EQ(output.find("tray page not served"), output.rfind("tray page not served")) << output;

  const auto report = ReportByUsbPath();
  ASSERT_EQ(report.size(), 3u) << output;
  ExpectSucceeded(report, 0);
  ExpectSucceeded(report, 2);
  const nlohmann::json& faulty = report.at(UsbPath(1));
  EXPECT_EQ(faulty["result"], "failed");
  EXPECT_EQ(faulty["text"], "download failed! (write failed)");
  EXPECT_EQ(faulty["exit_status"], 1);
  EXPECT_EQ(faulty["imei"], Module(1).options().at.imei);
  EXPECT_EQ(faulty["image_set_sha256"], report.at(UsbPath(0))["image_set_sha256"]);
  EXPECT_EQ(faulty["image_set_sha256"].get<std::string>().size(), 64u);
  // Its row says so too; its NV items were read for the backup and never written.
  EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n)" + std::regex_replace(UsbPath(1), std::regex("\\."), "\\.") +
                                                   " [^\n]*failed\\(1\\) +download failed! \\(write failed\\)\n")))
      << output;
  EXPECT_TRUE(Contains(output, "vek-factory: 3 job(s): 2 succeeded, 1 failed")) << output;
  EXPECT_EQ(report.at(UsbPath(0))["nv_unread"], 0);
  EXPECT_EQ(report.at(UsbPath(2))["nv_unread"], 1);
  EXPECT_TRUE(Contains(output, " ok, 1 NV item not backed up ")) << output;
  EXPECT_TRUE(Module(1).device().nv.Snapshot() == nv_before_[1]);
}

// Eight jobs ending at once all write the one station database: a row each,
// named in the report line, none of them told that its record was not written.
TEST_F(FactoryEndToEnd, EightJobsAtOnceAllKeepTheirRecordInOneDatabase) {
  StartTray(8);
  const std::string db = dir_.File("station.db");
  const mode_t shell = umask(022);  // run by hand: what the jobs make is still their owner's alone
  auto factory = Factory({"--count", "8", "--station-db", db});
  const auto status = factory->Wait(kJobBound);
  umask(shell);
  const std::string output = factory->Output();
  ASSERT_EQ(status, 0) << output;
  using std::filesystem::perms;
  std::vector<std::filesystem::path> made{report_, db};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.File("work"))) made.push_back(entry);
  for (const auto& path : made)
    EXPECT_EQ(std::filesystem::status(path).permissions() & (perms::group_all | perms::others_all), perms::none) << path;
  const auto report = ReportByUsbPath();
  for (const auto& [usb_path, line] : report) EXPECT_FALSE(line.contains("record_not_written")) << line.dump();
  ASSERT_EQ(report.size(), 8u);
  std::string reason;
  auto database = vek::StationDb::Open(db, vek::StationDb::Mode::kRead, reason);
  ASSERT_TRUE(database) << reason;
  for (const auto& [usb_path, line] : report) {
    ASSERT_TRUE(line["record_id"].is_string()) << line.dump();
    vek::StationStatement row(*database, "SELECT result, usb_path, program FROM jobs WHERE id = ?1");
    row.Bind(1, line["record_id"].get<std::string>());
    ASSERT_TRUE(row.Step()) << usb_path;
    EXPECT_EQ(row.Text(0), "succeeded");
    EXPECT_EQ(row.Text(1), usb_path);
    EXPECT_EQ(row.Text(2), "vek-cli");
  }
  vek::StationStatement backups(*database, "SELECT count(*) FROM nv_backups");
  ASSERT_TRUE(backups.Step());
  EXPECT_EQ(backups.Integer(0), 8);
}

TEST_F(FactoryEndToEnd, AModulePluggedInWhileOthersRunGetsAJobAndNoModuleIsFlashedTwice) {
  StartTray(2);
  Module(1).PullCable();
  ASSERT_TRUE(AwaitListed(UsbPath(1), false));
  // Ends when no module has appeared for two seconds: the modules that stay
  // plugged in after their jobs (and restart at their end) get no second job.
  auto factory = Factory({"--timeout", "2"});
  ASSERT_TRUE(AwaitJobLog({UsbPath(0)}, "start download...")) << factory->Output();
  Module(1).PlugCable();
  const auto status = factory->Wait(kJobBound);
  ASSERT_EQ(status, 0) << factory->Output();
  const auto report = ReportByUsbPath();
  EXPECT_EQ(ReportLines().size(), 2u) << factory->Output();
  ExpectSucceeded(report, 0);
  ExpectSucceeded(report, 1);
}

TEST_F(FactoryEndToEnd, SigintEndsWithoutNewJobsAndASecondStopsTheRunningOnesForTheNextRun) {
  StartTray(2);
  // One job at a time: the first SIGINT keeps the second module from starting
  // while the first one's job finishes, and the exit status is that job's.
  auto first = Factory({"--jobs", "1"});
  ASSERT_TRUE(AwaitJobLog({UsbPath(0), UsbPath(1)}, "start download...")) << first->Output();
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(kJobBound), 0) << first->Output();
  EXPECT_TRUE(Contains(first->Output(), "vek-factory: SIGINT: no new jobs; 1 running job(s) finish")) << first->Output();
  auto report = ReportByUsbPath();
  ASSERT_EQ(report.size(), 1u) << first->Output();
  const size_t done = report.contains(UsbPath(0)) ? 0 : 1, left = 1 - done;
  ExpectSucceeded(report, done);
  EXPECT_TRUE(FlashEmpty(Module(left)));
  EXPECT_FALSE(std::filesystem::exists(Folder(UsbPath(left))));

  // The module left over, stopped in its flash write by a second SIGINT; its
  // writes are answered late, so the write lasts while the signals go.
  Module(done).PullCable();
  ASSERT_TRUE(AwaitListed(UsbPath(done), false));
  Module(left).faults().Add(*sim::ParseFaultRule("programmer:07:late:200:30"));
  const std::string folder = Folder(UsbPath(left));
  auto second = Factory({});
  ASSERT_TRUE(AwaitJobLog({UsbPath(left)}, "downloading...")) << second->Output();
  second->Signal(SIGINT);
  ASSERT_TRUE(second->AwaitOutput("no new jobs", kJobBound)) << second->Output();
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait(kJobBound), 1) << second->Output();
  EXPECT_TRUE(Contains(second->Output(), "vek-factory: SIGINT: stopping 1 running job(s)")) << second->Output();
  EXPECT_TRUE(Contains(vektest::ReadWhole(folder + "/vek.log"), "aborted"));
  EXPECT_TRUE(Contains(vektest::ReadWhole(folder + "/vek-cli.out"), "the module waits in its programmer"));
  EXPECT_EQ(Module(left).state(), sim::SimState::kProgrammer);
  EXPECT_GT(std::filesystem::file_size(folder + "/backup.nvb"), 0u);
  report = ReportByUsbPath();
  ASSERT_TRUE(report.contains(UsbPath(left)));
  EXPECT_EQ(report.at(UsbPath(left))["result"], "aborted");
  EXPECT_EQ(report.at(UsbPath(left))["exit_status"], 1);

  // The next run finishes the download in its programmer (the NV items, never written, stay).
  auto third = Factory({"--product", "ZX2180", "--count", "1"});
  EXPECT_EQ(third->Wait(kJobBound), 0) << third->Output();
  ExpectSucceeded(ReportByUsbPath(), left, false);
}

// A datagram of the journal's protocol: NAME=value lines, or NAME\n, a 64-bit length, the value, \n.
std::map<std::string, std::string> JournalEntry(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  for (size_t at = 0, end; (end = datagram.find('\n', at)) != std::string::npos;) {
    const std::string line = datagram.substr(at, end - at);
    uint64_t size = 0;
    if (const size_t equals = line.find('='); equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
    } else {
      datagram.copy(reinterpret_cast<char*>(&size), sizeof size, end + 1);
      fields[line] = datagram.substr(end + 1 + sizeof size, size);
      size += sizeof size + 1;
    }
    at = end + 1 + size;
  }
  return fields;
}

// With --journal (its output is a file here), each finished job is one entry; the
// journal's socket is the test's, bound over /run/systemd in vek-factory's own mount namespace.
TEST_F(FactoryEndToEnd, EachFinishedJobIsOneJournalEntryWithTheReportLinesFacts) {
  if (access("/run/systemd", F_OK) != 0 || std::system("unshare --mount --map-root-user true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace to give vek-factory a journal of the test's";
  std::filesystem::create_directories(dir_.File("systemd/journal"));
  const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{AF_UNIX, {}};
  dir_.File("systemd/journal/socket").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  launcher_ = {"/usr/bin/unshare", "--mount", "--map-root-user", "sh", "-c",
               "mount --bind \"$0\" /run/systemd && exec \"$@\"", dir_.File("systemd")};
  StartTray(2, {"2@programmer:07:refuse:13"});
  auto factory = Factory({"--count", "2", "--station-db", dir_.File("station.db"), "--journal"});
  ASSERT_EQ(factory->Wait(kJobBound), 1) << factory->Output();
  EXPECT_FALSE(Contains(factory->Output(), "journal")) << factory->Output();

  std::map<std::string, std::map<std::string, std::string>> entries;
  std::string datagram(1 << 16, '\0');
  for (ssize_t n; (n = recv(journal, datagram.data(), datagram.size(), 0)) > 0;) {
    auto entry = JournalEntry(datagram.substr(0, static_cast<size_t>(n)));
    entries[entry["VEK_USB_PATH"]] = entry;
  }
  close(journal);
  const auto report = ReportByUsbPath();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& [usb_path, entry] : entries) {
    SCOPED_TRACE(usb_path);
    ASSERT_TRUE(report.contains(usb_path));
    const nlohmann::json& line = report.at(usb_path);
    EXPECT_EQ(entry.at("MESSAGE_ID"), vekfactory::kJobEndedMessageId);
    for (const auto& [field, key] : {std::pair{"VEK_IMEI", "imei"}, {"VEK_PRODUCT", "product"},
                                     {"VEK_VERSION_BEFORE", "version_before"}, {"VEK_VERSION_AFTER", "version_after"},
                                     {"VEK_IMAGE_SET_SHA256", "image_set_sha256"}, {"VEK_RESULT", "result"},
                                     {"VEK_RECORD_ID", "record_id"}})
      EXPECT_EQ(entry.at(field), line[key].get<std::string>()) << field;
    EXPECT_EQ(entry.at("VEK_EXIT_STATUS"), std::to_string(line["exit_status"].get<int>()));
    EXPECT_EQ(entry.at("VEK_MEID"), "");
    EXPECT_FALSE(entry.contains("CODE_FILE"));  // no path of the build machine
  }
  const auto& ok = entries[UsbPath(0)];
  EXPECT_EQ(ok.at("MESSAGE"), UsbPath(0) + " IMEI " + Module(0).options().at.imei +
                                  " ZX2180: ok, update version ZX2180_SIM_V1.0 to version ZX2180_SIM_V1.1");
  EXPECT_EQ(ok.at("PRIORITY"), "6");
  EXPECT_EQ(ok.at("VEK_FAILED_STEP"), "");
  const auto& failed = entries[UsbPath(1)];
  EXPECT_EQ(failed.at("MESSAGE"), UsbPath(1) + " IMEI " + Module(1).options().at.imei +
                                      " ZX2180: failed, download failed! (write failed)");
  EXPECT_EQ(failed.at("PRIORITY"), "3");
  EXPECT_EQ(failed.at("VEK_FAILED_STEP"), "image");
}

// The line's database, made once for a test; a station ships every job's row there.
class LineEndToEnd : public FactoryEndToEnd {
 protected:
  void SetUp() override {
    FactoryEndToEnd::SetUp();
    ASSERT_TRUE(line_.ready());
    std::string reason;
    auto line = vek::LineDb::Connect(line_.Url(), reason);
    ASSERT_TRUE(line && line->Init(reason)) << reason;
  }
  std::multiset<std::string> LineIds() const {
    const auto ids = line_.Column("SELECT id FROM jobs");
    return {ids.begin(), ids.end()};
  }
  std::multiset<std::string> StationIds(const std::string& db, const char* where = "") const {
    std::string reason;
    auto station = vek::StationDb::Open(dir_.File(db), vek::StationDb::Mode::kRead, reason);
    std::multiset<std::string> ids;
    vek::StationStatement query(*station, (std::string("SELECT id FROM jobs ") + where).c_str());
    while (query.Step()) ids.insert(query.Text(0));
    return ids;
  }
  size_t ReportLineCount() const {
    const std::string text = vektest::ReadWhole(report_);
    return std::count(text.begin(), text.end(), '\n');
  }
  // Every file of the test's folder that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && Contains(vektest::ReadWhole(entry.path()), text)) found.push_back(entry.path());
    return found;
  }

  vektest::PgCluster line_{5432};
};

TEST_F(LineEndToEnd, TwoStationsShipTheirTraysAtOnceAndEveryRowArrivesOnce) {
  StartTray(4);
  StartTray(4, {}, "ports-b", "4-1.1");
  auto a = Factory({"--count", "4", "--station-db", dir_.File("a.db"), "--line-db", line_.Url()});
  auto b = Factory({"--count", "4", "--station-db", dir_.File("b.db"), "--line-db", line_.Url()}, "work-b", "ports-b");
  ASSERT_EQ(a->Wait(kJobBound), 0) << a->Output();
  ASSERT_EQ(b->Wait(kJobBound), 0) << b->Output();
  std::multiset<std::string> expected = StationIds("a.db");
  expected.merge(StationIds("b.db"));
  EXPECT_EQ(expected.size(), 8u);
  EXPECT_EQ(LineIds(), expected);
  EXPECT_EQ(line_.Column("SELECT count(DISTINCT module) FROM nv_backups"), std::vector<std::string>{"8"});
  EXPECT_TRUE(FilesHolding("line record not shipped").empty());
}

// The server goes away after the first job and comes back for the third, then
// goes again: the third job ships the second's row too, `vek-report ship` the last.
TEST_F(LineEndToEnd, RowsMissedWhileTheServerWasDownArriveOnceLater) {
  StartTray(4);
  auto factory = Factory({"--jobs", "1", "--count", "4", "--station-db", dir_.File("a.db"), "--line-db", line_.Url()});
  const auto await_lines = [&](size_t lines) {
    return vektest::AwaitInFolder(dir_.path(), [&] { return ReportLineCount() >= lines; }, kJobBound);
  };
  ASSERT_TRUE(await_lines(1) && line_.Stop());
  ASSERT_TRUE(await_lines(2) && line_.Start());
  ASSERT_TRUE(await_lines(3) && line_.Stop());
  ASSERT_EQ(factory->Wait(kJobBound), 0) << factory->Output();
  const auto warned = FilesHolding("line record not shipped");
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(), [](auto& file) { return file.ends_with("/vek-cli.out"); }), 2)
      << "the second and the fourth job";
  ASSERT_TRUE(line_.Start());
  EXPECT_EQ(LineIds().size(), 3u);
  const std::string ship = "VEK_LINE_DB='" + line_.Url() + "' " + vektest::BinaryDir() + "/cli/vek-report --db " +
                           dir_.File("a.db") + " ship >" + dir_.File("ship.out");
  ASSERT_EQ(std::system(ship.c_str()), 0);
  EXPECT_EQ(vektest::ReadWhole(dir_.File("ship.out")), "1 job(s) shipped, 0 left\n");
  EXPECT_EQ(LineIds(), StationIds("a.db"));
}

// A wrong password, a server that takes the connection and never answers, and
// connection strings written a little wrong: each job succeeds and says once why
// its row was not shipped, and no file, table or error holds any piece of a password.
TEST_F(LineEndToEnd, AnUnreachableLineNeverChangesAJobAndItsPasswordIsNeverWritten) {
  const vektest::SilentLineDatabase silent;
  ASSERT_TRUE(silent.listening());
  const std::string password = vektest::PgCluster::kPassword;
  // The two pieces a misread password may be cut into.
  const std::vector<std::string> secrets{password, "Alpha7q", "Omega7q"};
  const std::vector<std::string> urls{
      line_.Url("wrong-" + password),
      silent.ConnectionString(" user=vek password=" + password),
      "postgresql://vek:Alpha7q@Omega7q@127.0.0.1:1/line",
      "postgresql://vek:Alpha7q%zzOmega7q@127.0.0.1:1/line",
      "postgresql://vek:Alpha7q/Omega7q@127.0.0.1:1/line",
      "postgresql://vek:Alpha7qOmega7q@[::1/line",
      "host=127.0.0.1 port=1 user=vek password=Alpha7q Omega7q dbname=line",
      "postgresql://vek:Alpha7q?#\xc3\xbc Omega7q@127.0.0.1:1/line",
  };
  StartTray(1);
  std::string shown;  // vek-factory's tables and vek-report's errors
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    SCOPED_TRACE(url);
    const std::string report = "VEK_LINE_DB='" + url + "' " + vektest::BinaryDir() +
                               "/cli/vek-report jobs --line-db \"$VEK_LINE_DB\" 2>" + dir_.File("report.err");
    EXPECT_NE(std::system(report.c_str()), 0);
    shown += vektest::ReadWhole(dir_.File("report.err"));
    // A job each for the two that reach a server and for one misread string: the
    // text of every other goes the same way, from the same reason.
    if (i > 2) continue;
    auto factory = Factory({"--line-db", url, "--count", "1"});
    ASSERT_EQ(factory->Wait(kJobBound), 0)
        << factory->Output() << vektest::ReadWhole(Folder(UsbPath(0)) + "/vek-cli.out");
    shown += factory->Output();
    EXPECT_EQ(ReportByUsbPath().at(UsbPath(0))["result"], "succeeded");
    const std::string out_file = Folder(UsbPath(0)) + "/vek-cli.out";
    const std::string out = vektest::ReadWhole(out_file);
    EXPECT_EQ(out.find("line record not shipped: "), out.rfind("line record not shipped")) << out;
    EXPECT_NE(out.find("line record not shipped: "), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::status(out_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_TRUE(Contains(shown, "the line database (its connection string cannot be read)")) << shown;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(FilesHolding(secret), std::vector<std::string>{}) << secret;
    EXPECT_FALSE(Contains(shown, secret)) << secret << " in " << shown;
  }
  EXPECT_EQ(LineIds().size(), 0u);
}

// A module whose flash write failed after its backup at station A, carried in its
// programmer to station B, gets its images there and then its own NV items back.
TEST_F(LineEndToEnd, AModuleCarriedToAnotherStationGetsItsNvBackupFromTheLine) {
  nv_reset_by_download_ = true;  // the download at station B loses every NV item
  StartTray(1, {"1@programmer:07:refuse:13"});
  auto a = Factory({"--count", "1", "--station-db", dir_.File("a.db"), "--line-db", line_.Url()});
  ASSERT_EQ(a->Wait(kJobBound), 1) << a->Output();
  Module(0).faults().Clear();
  auto b = Factory({"--count", "1", "--product", "ZX2180", "--station-db", dir_.File("b.db"), "--line-db",
                    line_.Url(), "--restore-from-vault"},
                   "work-b");
  ASSERT_EQ(b->Wait(kJobBound), 0) << b->Output();
  // Every item station A backed up is in the module again as it was before station A.
  const std::string backup = vektest::ReadWhole(dir_.File("work/" + UsbPath(0) + "/backup.nvb"));
  ASSERT_TRUE(backup.size() > 0 && backup.size() % 131 == 0) << backup.size();
  std::map<uint16_t, size_t> elements;
  for (size_t at = 0; at < backup.size(); at += 131) {
    const uint16_t id = static_cast<uint8_t>(backup[at + 1]) | static_cast<uint8_t>(backup[at + 2]) << 8;
    const size_t element = elements[id]++;
    EXPECT_TRUE(Module(0).device().nv.Element(id, static_cast<int>(element)) == nv_before_[0].at(id).at(element))
        << "item " << id << "[" << element << "]";
  }
  const std::string log = vektest::ReadWhole(Folder(UsbPath(0)) + "/vek.log");
  EXPECT_TRUE(Contains(log, "NV backup of IMEI " + Module(0).options().at.imei + " from ")) << log;
  EXPECT_TRUE(Contains(b->Output(), "restore backup.nvb successful!")) << b->Output();
  EXPECT_EQ(line_.Column("SELECT count(*) FROM jobs"), std::vector<std::string>{"2"});
}

}  // namespace
