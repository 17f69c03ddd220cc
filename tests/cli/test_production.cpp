// The production line as whole processes against simulated devices: several ports at once with
// devices that complete, fail and cannot be reached, each ending with a report line that says
// how and why; usage and output paths refused before any device is touched; station mode
// flashing adapters as they are plugged in (also when their numbers cannot be kept); children
// that abort when their parent dies. Reports are checked by parsing them, and every case looks at
// what reached each simulated device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "device.h"
#include "hex_loader.h"
#include "hex_writer.h"
#include "json_events.h"
#include "ledger.h"
#include "production.h"
#include "run_cli.h"
#include "sha256.h"
#include "temp_dir.h"
#include "text_lines.h"

namespace qdfu::test {
namespace {

namespace fs = std::filesystem;

std::string Example() { return std::string(QDFU_EXAMPLES_DIR) + "/quarnelix_v3_demo.hex"; }

// True when text is valid UTF-8 and a flat JSON object of strings and numbers, with no raw
// control character and only JSON's escapes.
bool IsStrictJsonObjectLine(const std::string& text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    auto string = [&] {
        if (i >= text.size() || text[i] != '"') return false;
        for (++i; i < text.size(); ++i) {
            const unsigned char c = byte(i);
            if (c == '"') return ++i, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= text.size()) return false;
                if (text[i] == 'u') {
                    if (i + 4 >= text.size()) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(byte(i + k))) return false;
                    i += 4;
                } else if (std::string("\"\\/bfnrt").find(text[i]) == std::string::npos) {
                    return false;
                }
            } else if (c >= 0x80) {
                const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
                if (n == 0 || c > 0xF4 || i + n > text.size()) return false;
                for (std::size_t k = 1; k < n; ++k)
                    if ((byte(i + k) & 0xC0) != 0x80) return false;
                i += n - 1;
            }
        }
        return false;
    };
    if (text.empty() || text[i++] != '{') return false;
    for (;;) {
        if (!string() || i >= text.size() || text[i++] != ':') return false;
        if (i < text.size() && text[i] == '"') {
            if (!string()) return false;
        } else {
            const std::size_t from = i;
            while (i < text.size() && (std::isdigit(byte(i)) || text[i] == '.' || text[i] == '-')) ++i;
            if (i == from) return false;
        }
        if (i >= text.size()) return false;
        if (text[i] == '}') return i + 1 == text.size();
        if (text[i++] != ',') return false;
    }
}

// The report's lines as field maps (flat objects of strings and numbers), parsed with the library.
std::vector<std::map<std::string, std::string>> ParseReport(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(IsStrictJsonObjectLine(line)) << line;
        std::map<std::string, std::string> m;
        const auto object = nlohmann::json::parse(line);
        for (const auto& [key, value] : object.items())
            m[key] = value.is_string() ? value.get<std::string>() : value.dump();
        out.push_back(m);
    }
    return out;
}

// 2026-12-08T12:59:08Z
bool IsUtcTime(const std::string& t) {
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

std::string FileSha256(const std::string& path) {
    FileText f;
    EXPECT_TRUE(f.Open(path));
    return Sha256Hex(f.Text());
}

// The example's image, as a device must hold it from 0x2800.
std::vector<uint8_t> ExampleImage() {
    FileText f;
    EXPECT_TRUE(f.Open(Example()));
    const HexLoadResult r = LoadHexText(f.Text(), MemoryImage(), false);
    return {MemoryImage(), MemoryImage() + (r.ImageEnd - r.ImageStart)};
}

bool HoldsImage(const sim::Device& d) {
    const auto image = ExampleImage();
    const auto mem = d.Memory();
    return std::equal(image.begin(), image.end(), mem.begin() + 0x2800);
}

TEST(Sha256Test, KnownAnswers) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct DeviceCase {
    const char* name;
    sim::Options options;
    const char* outcome;
    int exitStatus;
    int resets;  // CPU resets the device saw
};

TEST(MultiPortUploadTest, EachDeviceEndsOnItsOwnAndTheReportSaysHow) {
    const DeviceCase cases[] = {
        {"ok1", {}, "completed", 0, 1},
        {"silent", {.Silent = true}, "not_done", 2, 0},
        {"refusing", {.NakCommand = 0xA2}, "failed", 1, 1},
        {"unplugged", {.HangupAfter = 12}, "failed", 1, 0},  // the line went before the reset
        {"ok2", {}, "completed", 0, 1},
    };
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::vector<std::string> args = {"upload", Example(), "--verify-all", "--timeout", "200"};
    for (const DeviceCase& c : cases) {
        devices.push_back(std::make_unique<sim::Device>(c.options));
        ASSERT_TRUE(devices.back()->Open());
        devices.back()->Start();
        args.insert(args.end(), {"--port", devices.back()->Path()});
    }
    TempDir dir;
    args.insert(args.end(), {"--report", dir.File("report.jsonl"), "--log-dir", dir.File("logs")});
    const Outcome o = RunCli(args);
    EXPECT_EQ(o.status, 1) << o.err;  // one failed at least
    EXPECT_NE(o.out.find("devices: 2 completed, 2 failed, 1 not done"), std::string::npos) << o.out;

    const auto report = ParseReport(dir.File("report.jsonl"));
    ASSERT_EQ(report.size(), std::size(cases));
    const std::string sha = FileSha256(Example());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const DeviceCase& c = cases[i];
        const auto line = std::find_if(report.begin(), report.end(),
                                       [&](const auto& m) { return m.at("device") == devices[i]->Path(); });
        ASSERT_NE(line, report.end()) << c.name;
        EXPECT_EQ(line->at("outcome"), c.outcome) << c.name;
        EXPECT_EQ(line->at("exit_status"), std::to_string(c.exitStatus)) << c.name;
        EXPECT_EQ(line->at("hex_sha256"), sha);
        EXPECT_EQ(line->at("verification"), "all");
        EXPECT_TRUE(IsUtcTime(line->at("start"))) << line->at("start");
        if (c.exitStatus == 0) {
            EXPECT_EQ(line->at("blocks"), "48");
            EXPECT_EQ(line->at("exchanges"), std::to_string(2 + 48 * 2));  // erases, writes, read-backs
            EXPECT_EQ(line->at("communication_errors"), "0");
            EXPECT_TRUE(HoldsImage(*devices[i])) << c.name;
            EXPECT_EQ(line->at("reason"), "");
        } else {
            EXPECT_NE(line->at("last_serial_error"), "") << c.name;
            EXPECT_NE(line->at("reason"), "") << c.name;
        }
        EXPECT_EQ(devices[i]->ResetCount(), c.resets) << c.name;
    }
    // every device's own log, exactly a single upload's lines
    int logs = 0;
    for (const auto& entry : fs::directory_iterator(dir.File("logs"))) {
        ++logs;
        std::ifstream in(entry.path());
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first.rfind("Parametri di Comunicazione: /dev/pts/", 0), 0u) << entry.path();
    }
    EXPECT_EQ(logs, 5);
    for (auto& d : devices) d->Stop();
}

// Station mode over a ports folder of its own: adapters plugged in are links that appear in it.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
        fs::create_directories(PortsDir());
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        for (auto& d : devices) d->Stop();
    }
    std::string PortsDir() const { return config.File("quarnelix-dfu/ports"); }
    sim::Device& Plug(int com, sim::Options opt = {}) {
        devices.push_back(std::make_unique<sim::Device>(opt));
        EXPECT_TRUE(devices.back()->Open());
        devices.back()->Start();
        fs::create_symlink(devices.back()->Path(), PortsDir() + "/com" + std::to_string(com));
        return *devices.back();
    }
    void Unplug(int com) { fs::remove(PortsDir() + "/com" + std::to_string(com)); }

    TempDir config;
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::optional<std::string> saved_;
};

TEST_F(StationTest, FlashesEachPluggingAndAbortsRunningUploadsAtCtrlC) {
    sim::Device& before = Plug(4);  // present at the start: left alone
    TempDir dir;
    sim::Device* first = nullptr;
    sim::Device* second = nullptr;
    sim::Device* slow = nullptr;
    std::thread plugging([&] {
        using std::chrono::milliseconds;
        std::this_thread::sleep_for(milliseconds(800));
        first = &Plug(5);
        std::this_thread::sleep_for(milliseconds(1500));
        second = &Plug(6);
        std::this_thread::sleep_for(milliseconds(1500));
        Unplug(5);
        std::this_thread::sleep_for(milliseconds(1000));
        fs::create_symlink(first->Path(), PortsDir() + "/com5");  // plugged in again
        std::this_thread::sleep_for(milliseconds(1500));
        slow = &Plug(7, {.DelayMs = 100});  // still uploading when Ctrl-C comes
    });
    const Outcome o = RunCli({"station", Example(), "--verify", "--timeout", "500", "--report", dir.File("r.jsonl")},
                             {{7500, SIGINT}});
    plugging.join();
    EXPECT_EQ(o.status, 1) << o.out << o.err;  // the aborted upload failed
    const auto report = ParseReport(dir.File("r.jsonl"));
    std::map<std::string, std::vector<std::string>> byPort;
    for (const auto& line : report) byPort[line.at("port")].push_back(line.at("outcome"));
    EXPECT_EQ(byPort["COM5"], (std::vector<std::string>{"completed", "completed"}));
    EXPECT_EQ(byPort["COM6"], std::vector<std::string>{"completed"});
    EXPECT_EQ(byPort["COM7"], std::vector<std::string>{"failed"});
    EXPECT_EQ(byPort.count("COM4"), 0u);
    EXPECT_EQ(before.FrameCount(), 0);
    EXPECT_TRUE(HoldsImage(*second));
    EXPECT_EQ(first->ResetCount(), 2);
    EXPECT_EQ(slow->ResetCount(), 1);  // the abort press still reset the CPU
    EXPECT_NE(o.out.find("devices: 3 completed, 1 failed, 0 not done"), std::string::npos) << o.out;
}


TEST(ReportLineTest, EveryLineIsStrictJsonWhateverTheFileNameHolds) {
    struct Case {
        std::string name, read;  // as given, and as a JSON reader reads it back
    };
    const Case cases[] = {
        {"C:\\fw\\\"v3\".hex", "C:\\fw\\\"v3\".hex"},                          // backslashes and quotes
        {std::string("a\x01\x1f\x7f\tb\n", 7), std::string("a\x01\x1f\x7f\tb\n", 7)},  // control characters
        {"caf\xc3\xa9-\xe2\x82\xac.hex", "caf\xc3\xa9-\xe2\x82\xac.hex"},          // valid UTF-8 kept as it is
        // bytes that are not UTF-8 (lone, cut, surrogate, overlong '/') read as the code points
        // of the same values
        {"\xff-\xc3-\xed\xa0\x80", "\xc3\xbf-\xc3\x83-\xc3\xad\xc2\xa0\xc2\x80"},
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"\xe0\x80\xaf", "\xc3\xa0\xc2\x80\xc2\xaf"},  // '/' as three bytes: overlong as well
    };
    for (const Case& c : cases) {
        RunReport r;
        r.HexPath = c.name;
        r.Reason = c.name;
        const std::string line = ReportLine(r);
        ASSERT_TRUE(IsStrictJsonObjectLine(line)) << line;
        const auto read = nlohmann::json::parse(line);
        EXPECT_EQ(read["hex_file"], c.read) << line;
        EXPECT_EQ(read["reason"], c.read) << line;
    }
}

// How a child that never told its result is reported, and what the run's exit status makes of it.
TEST(ChildEndTest, UntouchedDevicesAreNotDoneAndFailedRanksFirst) {
    struct Case {
        ChildEnd end;
        int outcome;
        const char* reason;
    } cases[] = {
        {{.Started = false, .FirstError = "cannot start the upload: Too many open files"}, 0,
         "cannot start the upload: Too many open files"},
        {{.Code = 65, .FirstError = "fw.hex: Invalid HEX File"}, 0,
         "the upload refused to start (status 65): fw.hex: Invalid HEX File"},
        {{.Code = 64}, 0, "the upload refused to start (status 64)"},
        {{.Signalled = true, .Code = 9}, 2, "killed by signal 9"},
        {{.Signalled = true, .Code = 11}, 2, "killed by signal 11"},
        {{.Signalled = true, .Code = 9, .Stalled = true, .StallMs = 21000}, 2, "no progress for 21.0 s: stopped"},
        {{.Code = 1}, 2, "the upload ended with status 1 before telling its result"},
    };
    for (const Case& c : cases) {
        const auto [outcome, reason] = ClassifyChildEnd(c.end);
        EXPECT_EQ(static_cast<int>(outcome), c.outcome) << c.reason;  // 0 not done, 2 failed
        EXPECT_EQ(reason, c.reason);
    }
    using O = UploadOutcome;
    EXPECT_EQ(RunExitStatus({O::Completed, O::NotDone, O::Failed}, false), 1);
    EXPECT_EQ(RunExitStatus({O::Completed, O::NotDone}, true), 2);
    EXPECT_EQ(RunExitStatus({O::Completed, O::Completed}, true), kExitOutputFailed);
    EXPECT_EQ(RunExitStatus({O::Completed, O::Completed}, false), 0);
}

int FramesWith(const sim::Device& d, uint8_t command) {
    int n = 0;
    for (const auto& f : d.Frames()) n += f.size() > 1 && f[1] == command;
    return n;
}

// One table of faults: each run's devices, what happens to their children during the run, and
// the report line, exit status and device state that each one must end with.
TEST(ProductionFaultTest, EveryRunEndsWithAReportLineThatSaysWhy) {
    enum class Act { None, Kill, Stop };
    enum class Press { None, AtStart, TwiceAtOnce };
    struct Row {
        const char* name;
        sim::Options options;
        Act act;
        const char* outcome;
        const char* reason;  // the reason's start
        int exitStatus;
        int resets;
    };
    struct RunCase {
        const char* name;
        std::vector<std::string> extra;
        Press press;
        int status;
        std::vector<Row> rows;
    };
    const std::string missing = "/dev/quarnelix-no-such-tty";
    const RunCase runs[] = {
        // (a limit that a child slowed by the sanitizers on a busy machine still meets as it starts)
        {"faults", {"--verify-all", "--stall-limit-ms", "3000"}, Press::None, 1,
         {
             {"ok", {}, Act::None, "completed", "", 0, 1},
             {"missing", {}, Act::None, "not_done", "cannot open /dev/quarnelix-no-such-tty: No such file", 2, 0},
             {"mismatch", {.CorruptRead = 0x2845}, Act::None, "failed", "verify mismatch in the block at 0x00002840", 1, 1},
             {"erase refused", {.NakCommand = 0xA1}, Act::None, "failed", "erase at 0x00002800: RX ERROR (NAK)", 1, 1},
             // slow but answering: never stopped by the watchdog, whose limit is shorter than the run
             {"killed", {.DelayMs = 40}, Act::Kill, "failed", "killed by signal 9", 137, 0},
             // stopped for 4 s: the watchdog asks it to stop after 3 s and it resets the CPU when it
             // can act again, within the grace period
             {"stalled", {.DelayMs = 40}, Act::Stop, "failed", "no progress for 3.", 1, 1},
         }},
        {"modem", {"--gsm", "5551234"}, Press::None, 2,
         {{"busy", {.Gsm = true, .DialAnswer = "BUSY"}, Act::None, "not_done", "the modem answered the dial with BUSY", 2, 0},
          {"busy too", {.Gsm = true, .DialAnswer = "NO CARRIER"}, Act::None, "not_done",
           "the modem answered the dial with NO CARRIER", 2, 0}}},
        // a press as the children start reaches them as an abort press, never as their end: the
        // run stops before the bootloader is started and still sends the CPU reset (tried twice)
        {"abort", {}, Press::AtStart, 1,
         {{"silent", {.Silent = true}, Act::None, "failed", "aborted by the operator", 1, 2},
          {"silent too", {.Silent = true}, Act::None, "failed", "aborted by the operator", 1, 2}}},
        {"two presses", {}, Press::TwiceAtOnce, 1,
         {{"slow", {.DelayMs = 30}, Act::None, "failed", "the upload ended with status 130", 130, 0},
          {"slow too", {.DelayMs = 30}, Act::None, "failed", "the upload ended with status 130", 130, 0}}},
    };
    for (const RunCase& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<std::unique_ptr<sim::Device>> devices;
        std::vector<std::string> args = {"upload", Example(), "--timeout", "300"};
        args.insert(args.end(), run.extra.begin(), run.extra.end());
        for (const Row& row : run.rows) {
            devices.push_back(std::make_unique<sim::Device>(row.options));
            ASSERT_TRUE(devices.back()->Open());
            devices.back()->Start();
            args.insert(args.end(), {"--port", std::string(row.name) == "missing" ? missing : devices.back()->Path()});
        }
        TempDir dir;
        args.insert(args.end(), {"--report", dir.File("r.jsonl")});
        const auto started = std::chrono::steady_clock::now();
        // The first run reports into a pipe: each device's line must come through as it ends.
        const bool pipe = run.name == std::string("faults");
        std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> arrived;
        std::mutex arrivedLock;
        std::thread reader;
        if (pipe) {
            ASSERT_EQ(::mkfifo(dir.File("r.jsonl").c_str(), 0600), 0);
            reader = std::thread([&] {
                std::ifstream in(dir.File("r.jsonl"));
                for (std::string line; std::getline(in, line);) {
                    const std::lock_guard<std::mutex> hold(arrivedLock);
                    arrived.emplace_back(line, std::chrono::steady_clock::now() - started);
                }
            });
        }
        std::chrono::steady_clock::duration actedAt{};
        const Outcome o = RunCliDuring(args, [&](int cli) {
            auto children = ChildrenOf(cli);
            for (int i = 0; i < 300 && children.size() < run.rows.size() - (run.name == std::string("faults")); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                children = ChildrenOf(cli);
            }
            if (run.press == Press::AtStart) ::kill(cli, SIGINT);
            if (run.press == Press::TwiceAtOnce) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                ::kill(cli, SIGINT);  // two presses within one of the parent's polls
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ::kill(cli, SIGINT);
            }
            std::size_t calm = 0;
            for (const Row& row : run.rows) calm += row.act == Act::None;
            if (calm == run.rows.size()) return;
            // Act once every other device's line is in (their runs are short, the slow ones' long)
            // and the slow ones have written a few blocks, however slow this machine is; a line held
            // back until the end never comes in time.
            auto ready = [&] {
                for (std::size_t i = 0; i < run.rows.size(); ++i)
                    if (run.rows[i].act != Act::None && FramesWith(*devices[i], 0xA2) < 3) return false;
                const std::lock_guard<std::mutex> hold(arrivedLock);
                return arrived.size() >= calm;
            };
            for (int i = 0; i < 300 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            actedAt = std::chrono::steady_clock::now() - started;
            std::vector<int> stopped;
            for (std::size_t i = 0; i < run.rows.size(); ++i) {
                if (run.rows[i].act == Act::None) continue;
                // a child that has not yet run its own program still shows the parent's arguments
                for (const ChildProcess& c : ChildrenOf(cli))
                    if (std::count(c.args.begin(), c.args.end(), std::string("--port")) == 1 &&
                        std::find(c.args.begin(), c.args.end(), devices[i]->Path()) != c.args.end()) {
                        ::kill(c.pid, run.rows[i].act == Act::Kill ? SIGKILL : SIGSTOP);
                        if (run.rows[i].act == Act::Stop) stopped.push_back(c.pid);
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            for (int pid : stopped) ::kill(pid, SIGCONT);
        });
        EXPECT_EQ(o.status, run.status) << o.out << o.err;
        if (pipe) {
            reader.join();
            std::string text;
            for (const auto& [line, when] : arrived) {
                text += line + "\n";
                const bool stopped = line.find("\"killed by") != std::string::npos || line.find("\"no progress") != std::string::npos;
                // the others ended before the kill, and their lines came as they ended
                if (!stopped) {
                    EXPECT_LT(when, actedAt) << line;
                }
            }
            fs::remove(dir.File("r.jsonl"));
            dir.Write("r.jsonl", text);
        }
        const auto report = ParseReport(dir.File("r.jsonl"));
        EXPECT_EQ(report.size(), run.rows.size());
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
            const Row& row = run.rows[i];
            const sim::Device& d = *devices[i];
            const std::string device = std::string(row.name) == "missing" ? missing : d.Path();
            const auto line = std::find_if(report.begin(), report.end(), [&](const auto& m) { return m.at("device") == device; });
            ASSERT_NE(line, report.end()) << row.name;
            EXPECT_EQ(line->at("outcome"), row.outcome) << row.name;
            EXPECT_EQ(line->at("reason").rfind(row.reason, 0), 0u) << row.name << ": " << line->at("reason");
            EXPECT_EQ(line->at("exit_status"), std::to_string(row.exitStatus)) << row.name;
            if (run.press == Press::TwiceAtOnce) {
                // a loaded machine may let a child act on the first press before the second comes
                EXPECT_LE(d.ResetCount(), 1) << row.name;
            } else {
                EXPECT_EQ(d.ResetCount(), row.resets) << row.name;
            }
            if (row.resets > 0) {  // the reset is the last frame the device got
                EXPECT_EQ(d.Frames().back(), (std::vector<uint8_t>{0x03, 0xA5, 0xA8, 0x02})) << row.name;
            }
            const int writes = FramesWith(d, 0xA2);
            if (row.outcome == std::string("completed")) {
                EXPECT_TRUE(HoldsImage(d)) << row.name;
            }
            if (row.outcome == std::string("not_done") || std::string(row.name) == "erase refused") {
                EXPECT_EQ(writes, 0) << row.name;
            }
            if (row.act == Act::None && run.press != Press::TwiceAtOnce) {
                EXPECT_EQ(line->at("blocks"), std::to_string(writes)) << row.name;  // the blocks it wrote
            } else {  // ended from outside: the blocks last heard of, which the device did get
                const int blocks = std::stoi(line->at("blocks"));
                EXPECT_GT(blocks, 0) << row.name;
                EXPECT_LE(blocks, writes) << row.name;
                EXPECT_GE(blocks, writes - 1) << row.name;
            }
        }
        for (auto& d : devices) d->Stop();
    }
}

// A second valid firmware, to replace the first while a station runs.
std::string OtherFirmware() { return ":04280000112233442A\n:00000001FF\n"; }

// Refusals before any device is touched, and an output that fails later.
TEST(ProductionUsageTest, RefusedBeforeAnyByteIsSent) {
    TempDir config;
    fs::create_directories(config.File("quarnelix-dfu/ports"));
    sim::Device a, b;
    ASSERT_TRUE(a.Open() && b.Open());
    a.Start();
    b.Start();
    fs::create_symlink(a.Path(), config.File("quarnelix-dfu/ports/com7"));
    TempDir dir;
    dir.Write("file", "");
    fs::create_symlink(a.Path(), dir.File("by-id-link"));  // a link and the node it names are one device
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"--port", a.Path(), "--port", a.Path()}, 64, "names a device already given"},
        {{"--port", "COM7", "--port", a.Path()}, 64, "names a device already given"},
        {{"--port", dir.File("by-id-link"), "--port", a.Path()}, 64, "names a device already given"},
        {{"--port", a.Path(), "--report", dir.File("no/such/r.jsonl")}, 73, "--report: cannot open"},
        {{"--port", a.Path(), "--port", b.Path(), "--report", dir.Path()}, 73, "--report: cannot open"},
        {{"--port", a.Path(), "--log-dir", dir.File("file")}, 73, "--log-dir: cannot"},
        {{"--port", a.Path(), "--port", b.Path(), "--log-dir", dir.File("file/logs")}, 73, "--log-dir: cannot"},
    };
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"upload", Example(), "--timeout", "300"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunCli(args);
        EXPECT_EQ(o.status, c.status) << c.err << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
    EXPECT_EQ(a.FrameCount() + b.FrameCount() + a.FirmwareResetLines() + b.FirmwareResetLines(), 0);
    // a report that cannot take its line later: said, and the run is not a success
    const Outcome full = RunCli({"upload", Example(), "--port", a.Path(), "--timeout", "300", "--report", "/dev/full"});
    EXPECT_EQ(full.status, kExitOutputFailed) << full.err;
    EXPECT_NE(full.err.find("--report: cannot write /dev/full"), std::string::npos) << full.err;
    EXPECT_EQ(a.ResetCount(), 1);
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    a.Stop();
    b.Stop();
}

TEST(ProductionOnePortTest, KeepsItsLogOnStandardOutputAndWritesReportAndLogFile) {
    sim::Device d;
    ASSERT_TRUE(d.Open());
    d.Start();
    TempDir dir;
    const Outcome o = RunCli({"upload", Example(), "--port", d.Path(), "--timeout", "300", "--report",
                              dir.File("r.jsonl"), "--log-dir", dir.File("logs")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("Parametri di Comunicazione: " + d.Path(), 0), 0u) << o.out;
    const auto report = ParseReport(dir.File("r.jsonl"));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].at("outcome"), "completed");
    EXPECT_EQ(report[0].at("reason"), "");
    EXPECT_EQ(report[0].at("device"), d.Path());
    EXPECT_EQ(report[0].at("blocks"), "48");
    EXPECT_EQ(report[0].at("hex_sha256"), FileSha256(Example()));
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir.File("logs"))) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    // PORT-YYYYMMDDTHHMMSS.mmmZ-completed.log: two runs in one second keep files of their own
    const std::string name = logs[0].filename();
    const std::string stamp = name.substr(name.find("-20") + 1, 20);
    EXPECT_EQ(stamp[8], 'T') << name;
    EXPECT_EQ(stamp[15], '.') << name;
    EXPECT_EQ(stamp[19], 'Z') << name;
    EXPECT_EQ(name.substr(name.find("-20") + 21), "-completed.log");
    std::ifstream in(logs[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), o.out);
    EXPECT_TRUE(HoldsImage(d));
    d.Stop();
}

// However a stop reaches the children (the parent killed, a press and then the parent's death, a
// SIGTERM to every process as a service manager sends it, a SIGTERM and then a SIGHUP to the
// parent, which are no second press), each takes it as one stop request: it stops at the next
// block and its last frame is its one CPU reset.
TEST(ProductionStopTest, EveryStopEndsWithOneCpuReset) {
    enum class Stop { ParentKilled, PressThenParentKilled, TermToEveryProcess, TermThenHangup };
    const struct {
        const char* name;
        Stop stop;
        int status;
    } cases[] = {
        {"parent killed", Stop::ParentKilled, 128 + SIGKILL},
        {"a press, then the parent killed", Stop::PressThenParentKilled, 128 + SIGKILL},
        {"SIGTERM to every process", Stop::TermToEveryProcess, 1},
        {"SIGTERM, then SIGHUP to the parent", Stop::TermThenHangup, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Device a({.DelayMs = 40}), b({.DelayMs = 40});
        ASSERT_TRUE(a.Open() && b.Open());
        a.Start();
        b.Start();
        const Outcome o = RunCliDuring({"upload", Example(), "--port", a.Path(), "--port", b.Path(), "--timeout", "300"},
                                       [&](int cli) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                           const auto children = ChildrenOf(cli);
                                           switch (c.stop) {
                                               case Stop::ParentKilled: ::kill(cli, SIGKILL); break;
                                               case Stop::PressThenParentKilled:
                                                   ::kill(cli, SIGINT);
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                   ::kill(cli, SIGKILL);
                                                   break;
                                               case Stop::TermToEveryProcess:
                                                   for (const ChildProcess& child : children) ::kill(child.pid, SIGTERM);
                                                   ::kill(cli, SIGTERM);
                                                   break;
                                               case Stop::TermThenHangup:
                                                   ::kill(cli, SIGTERM);
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                   ::kill(cli, SIGHUP);
                                                   break;
                                           }
                                       });
        EXPECT_EQ(o.status, c.status);
        for (int i = 0; i < 300 && a.ResetCount() + b.ResetCount() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second reset would come now
        for (const sim::Device* d : {&a, &b}) {
            EXPECT_EQ(d->ResetCount(), 1);
            EXPECT_GT(FramesWith(*d, 0xA2), 0);
            EXPECT_FALSE(HoldsImage(*d));  // it stopped at the next block
            EXPECT_EQ(d->Frames().back()[1], 0xA5);
        }
        a.Stop();
        b.Stop();
    }
}

// A read-only or missing home folder: the adapter's number lives only in the station's memory, so
// the child must open the device the station found, never what the number names by itself (here a
// built-in UART). The firmware is the one read at the start, whatever the file holds later. An
// adapter unplugged and plugged back while its upload runs is flashed again once that upload ends.
TEST(StationUnkeptNumbersTest, FlashesTheAdapterThatWasPluggedInWithTheFirmwareReadAtTheStart) {
    TempDir tree;
    const std::string sys = tree.File("sys"), dev = tree.File("dev");
    fs::create_directories(sys + "/class/tty/ttyS2/device");
    std::ofstream(sys + "/class/tty/ttyS2/type") << "0\n";  // a UART the kernel lists but has none behind
    fs::create_directories(dev);
    tree.Write("home", "");  // the ports folder would be below a file: it cannot be made
    sim::Device uart, adapter({.DelayMs = 30});
    ASSERT_TRUE(uart.Open() && adapter.Open());
    uart.Start();
    adapter.Start();
    fs::create_symlink(uart.Path(), dev + "/ttyS2");
    FileText example;
    ASSERT_TRUE(example.Open(Example()));
    tree.Write("fw.hex", std::string(example.Text()));
    auto plug = [&] {
        fs::create_directories(sys + "/class/tty/ttyUSB0/device");
        fs::create_symlink(adapter.Path(), dev + "/ttyUSB0");
    };
    std::thread plugging([&] {
        using std::chrono::milliseconds;
        std::this_thread::sleep_for(milliseconds(400));
        tree.Write("fw.hex", OtherFirmware());  // replaced while the station runs
        std::this_thread::sleep_for(milliseconds(400));
        plug();
        std::this_thread::sleep_for(milliseconds(700));
        fs::remove_all(sys + "/class/tty/ttyUSB0");  // unplugged and plugged back during the upload
        fs::remove(dev + "/ttyUSB0");
        std::this_thread::sleep_for(milliseconds(800));
        plug();
    });
    const Outcome o = RunCli({"station", tree.File("fw.hex"), "--timeout", "300", "--report", tree.File("r.jsonl"),
                              "--ports-dir", tree.File("home/ports"), "--dev-root", dev, "--sysfs-root", sys},
                             {{6500, SIGINT}});
    plugging.join();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.err.find("will not survive a restart"), std::string::npos) << o.err;
    const auto report = ParseReport(tree.File("r.jsonl"));
    ASSERT_EQ(report.size(), 2u);
    for (const auto& line : report) {
        EXPECT_EQ(line.at("port"), "COM3");
        EXPECT_EQ(line.at("device"), adapter.Path());
        EXPECT_EQ(line.at("outcome"), "completed");
        EXPECT_EQ(line.at("hex_sha256"), FileSha256(Example()));
    }
    EXPECT_TRUE(HoldsImage(adapter));
    EXPECT_EQ(adapter.ResetCount(), 2);
    EXPECT_EQ(uart.FrameCount() + uart.FirmwareResetLines(), 0);
    uart.Stop();
    adapter.Stop();
}

// With --skip-gaps a child stopped mid-run reports the blocks it wrote, not the index of the block
// it walked to across the gap, and the count agrees with the writes its device got.
TEST(ProductionSkipGapsTest, BlocksOfAStoppedChildAreTheBlocksWritten) {
    std::vector<uint8_t> head(64, 0x11), tail(40 * 64, 0x22);
    std::string text = HexText(0x2800, head.data(), head.size());
    text.erase(text.rfind(":00000001FF"));  // one file: the first part without its end record
    text += HexText(0x8000, tail.data(), tail.size());
    TempDir dir;
    dir.Write("gaps.hex", text);
    sim::Device a({.DelayMs = 40}), b({.DelayMs = 40});
    ASSERT_TRUE(a.Open() && b.Open());
    a.Start();
    b.Start();
    const Outcome o = RunCliDuring({"upload", dir.File("gaps.hex"), "--port", a.Path(), "--port", b.Path(), "--skip-gaps",
                                    "--timeout", "300", "--report", dir.File("r.jsonl")},
                                   [&](int cli) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                       for (const ChildProcess& c : ChildrenOf(cli)) ::kill(c.pid, SIGKILL);
                                   });
    EXPECT_EQ(o.status, 1) << o.err;
    const auto report = ParseReport(dir.File("r.jsonl"));
    ASSERT_EQ(report.size(), 2u);
    for (const auto& line : report) {
        const sim::Device& d = line.at("device") == a.Path() ? a : b;
        const int writes = FramesWith(d, 0xA2), blocks = std::stoi(line.at("blocks"));
        EXPECT_GT(writes, 2);
        EXPECT_LE(blocks, writes);
        EXPECT_GE(blocks, writes - 1);
    }
    a.Stop();
    b.Stop();
}

// A station hands every child the absolute device it resolved, whatever links lead there: a by-id
// link written relative to its folder (numbers that cannot be kept) is flashed and reported by
// the device it names, and two links to one adapter give one upload.
TEST(StationDeviceIdentityTest, OneUploadPerAdapterOnItsCanonicalDevice) {
    for (const bool twoLinks : {false, true}) {
        SCOPED_TRACE(twoLinks ? "two links to one adapter" : "relative by-id link, numbers not kept");
        TempDir tree;
        const std::string sys = tree.File("sys"), dev = tree.File("dev"), byId = dev + "/serial/by-id/usb-FTDI_A1-if00-port0";
        fs::create_directories(sys + "/class/tty");
        fs::create_directories(dev + "/serial/by-id");
        if (twoLinks)
            fs::create_directories(tree.File("ports"));
        else
            tree.Write("ports", "");  // the ports folder cannot be made: numbers live in memory only
        sim::Device adapter;
        ASSERT_TRUE(adapter.Open());
        adapter.Start();
        std::thread plugging([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            fs::create_symlink(adapter.Path(), dev + "/ttyUSB0");
            fs::create_symlink("../../ttyUSB0", byId);
            if (twoLinks) {
                fs::create_symlink(dev + "/ttyUSB0", tree.File("ports/com3"));
                fs::create_symlink(byId, tree.File("ports/com4"));
            } else {
                fs::create_directories(sys + "/class/tty/ttyUSB0/device");
            }
        });
        const Outcome o = RunCli({"station", Example(), "--timeout", "300", "--report", tree.File("r.jsonl"),
                                  "--ports-dir", tree.File("ports"), "--dev-root", dev, "--sysfs-root", sys},
                                 {{2500, SIGINT}});
        plugging.join();
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        const auto report = ParseReport(tree.File("r.jsonl"));
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].at("outcome"), "completed");
        EXPECT_EQ(report[0].at("device"), adapter.Path());
        EXPECT_EQ(report[0].at("by_id"), twoLinks ? "" : byId);  // COM3, the first, names the node
        EXPECT_EQ(adapter.ResetCount(), 1);
        EXPECT_TRUE(HoldsImage(adapter));
        adapter.Stop();
    }
}

// A station port whose upload cannot be started (here: the program's own file is gone, so no child
// can be started) is reported once, and tried again only when it is plugged in again, never at
// every scan while it stays.
TEST(StationStartFailureTest, APortThatCouldNotStartIsTriedAgainOnlyWhenItNextAppears) {
    TempDir tree;
    fs::create_directories(tree.File("ports"));
    fs::create_directories(tree.File("sys/class/tty"));
    fs::create_directories(tree.File("dev"));
    const std::string copy = tree.File("cli-copy");
    fs::copy_file(QDFU_CLI, copy);
    fs::permissions(copy, fs::perms::owner_all);
    sim::Device adapter;
    ASSERT_TRUE(adapter.Open());
    adapter.Start();
    const Outcome o = RunProgramDuring(
        copy,
        {"station", Example(), "--timeout", "300", "--report", tree.File("r.jsonl"), "--ports-dir", tree.File("ports"),
         "--dev-root", tree.File("dev"), "--sysfs-root", tree.File("sys")},
        [&](int cli) {
            using std::chrono::milliseconds;
            std::this_thread::sleep_for(milliseconds(300));
            fs::remove(copy);
            std::this_thread::sleep_for(milliseconds(300));
            fs::create_symlink(adapter.Path(), tree.File("ports/com3"));  // stays for three scans
            std::this_thread::sleep_for(milliseconds(1600));
            fs::remove(tree.File("ports/com3"));
            std::this_thread::sleep_for(milliseconds(800));
            fs::create_symlink(adapter.Path(), tree.File("ports/com3"));
            std::this_thread::sleep_for(milliseconds(1000));
            ::kill(cli, SIGINT);
        });
    EXPECT_EQ(o.status, 2) << o.err;
    const auto report = ParseReport(tree.File("r.jsonl"));
    ASSERT_EQ(report.size(), 2u);  // one line for each time it was plugged in
    for (const auto& line : report) {
        EXPECT_EQ(line.at("outcome"), "not_done");
        EXPECT_EQ(line.at("reason").rfind("cannot start the upload", 0), 0u) << line.at("reason");
    }
    EXPECT_EQ(adapter.FrameCount() + adapter.FirmwareResetLines(), 0);
    adapter.Stop();
}

// A USB adapter is listed with what it tells of itself (sysfs), and a station's --match finds it by
// its USB serial number whatever COM number it gets.
TEST(UsbIdentityTest, PortsListsItAndStationMatchesTheSerialNumber) {
    TempDir tree;
    const std::string sys = tree.File("sys"), dev = tree.File("dev");
    const std::string usb = sys + "/devices/pci0/usb1/1-1";
    fs::create_directories(usb + "/1-1:1.0/ttyUSB0");
    for (const auto& [name, value] : std::map<std::string, std::string>{{"idVendor", "0403"},
                                                                        {"idProduct", "6001"},
                                                                        {"manufacturer", "FTDI"},
                                                                        {"product", "FT232R USB UART"},
                                                                        {"serial", "A1B2C3D4"}})
        std::ofstream(usb + "/" + name) << value << "\n";
    fs::create_directories(sys + "/class/tty/ttyUSB0");
    fs::create_directories(dev);
    sim::Device adapter;
    ASSERT_TRUE(adapter.Open());
    adapter.Start();
    const std::vector<std::string> seams = {"--ports-dir", tree.File("ports"), "--dev-root", dev, "--sysfs-root", sys};
    std::thread plugging([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        fs::create_symlink(adapter.Path(), dev + "/ttyUSB0");
        fs::create_directory_symlink(usb + "/1-1:1.0/ttyUSB0", sys + "/class/tty/ttyUSB0/device");
    });
    std::vector<std::string> args = {"station", Example(), "--match", "A1B2C3D4", "--timeout", "300", "--report",
                                     tree.File("r.jsonl")};
    args.insert(args.end(), seams.begin(), seams.end());
    const Outcome o = RunCli(args, {{2000, SIGINT}});
    plugging.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ParseReport(tree.File("r.jsonl")).size(), 1u);
    EXPECT_TRUE(HoldsImage(adapter));
    args = {"ports"};
    args.insert(args.end(), seams.begin(), seams.end());
    const Outcome ports = RunCli(args);
    EXPECT_NE(ports.out.find("\t" + dev + "/ttyUSB0\tusb 0403:6001 FTDI FT232R USB UART serial A1B2C3D4\n"),
              std::string::npos)
        << ports.out;
    adapter.Stop();
}

// Waits up to 20 s for done().
bool Eventually(const std::function<bool()>& done) {
    for (int k = 0; k < 2000; ++k) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A PostgreSQL server of the test's own in tree/pg (stopped with "stop"); its URI, "" when it did
// not start.
std::string StartPostgres(TempDir& tree) {
    ::chmod(tree.Path().c_str(), 0755);  // the database server's own user must reach its folder
    std::string uri;
    if (std::FILE* p = ::popen((std::string(QDFU_PG_SERVER) + " start " + tree.File("pg")).c_str(), "r")) {
        char line[512] = {};
        if (std::fgets(line, sizeof line, p)) uri = line;
        ::pclose(p);
    }
    while (!uri.empty() && uri.back() == '\n') uri.pop_back();
    return uri;
}
// A PostgreSQL server of the test's own in tree/pg that takes only TLS connections of user "line"
// with password (its CA in tree/pg/tls/ca.crt); its URI without password or sslmode, "" when it did
// not start.
std::string StartTlsPostgres(TempDir& tree, const std::string& password) {
    ::chmod(tree.Path().c_str(), 0755);
    int port = 0;  // one the system has free now
    if (const int s = ::socket(AF_INET, SOCK_STREAM, 0); s >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        ::close(s);
    }
    std::string uri;
    const std::string cmd = std::string(QDFU_PG_SERVER) + " start-tls " + tree.File("pg") + " " + std::to_string(port) + " " + password;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[512] = {};
        if (std::fgets(line, sizeof line, p)) uri = line;
        ::pclose(p);
    }
    while (!uri.empty() && uri.back() == '\n') uri.pop_back();
    return uri;
}
void StopPostgres(TempDir& tree) { std::system((std::string(QDFU_PG_SERVER) + " stop " + tree.File("pg")).c_str()); }

// Serial numbers from a ledger: each device gets its own in the layout asked for, in place of the
// file's placeholder; a serial that reached its device is spent, one whose device was never touched
// goes to the next device; a place outside the image and a ledger that cannot be reached are
// refused before any device is touched.
TEST(SerialNumberTest, EachUnitGetsItsOwnAndAnUntouchedOneGoesBack) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.sqlite");
    sim::Device one, two({.DelayMs = 40}), silent({.Silent = true});
    for (sim::Device* d : {&one, &two, &silent}) {
        ASSERT_TRUE(d->Open());
        d->Start();
    }
    // one port, le32, a new ledger's first serial; the work order in the end event and the ledger
    Outcome o = RunCli({"upload", Example(), "--port", one.Path(), "--ledger", ledger, "--serial-at", "2804",
                        "--serial-first", "100", "--timeout", "300", "--work-order", "WO-7", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"event\":\"end\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"work_order\":\"WO-7\""), std::string::npos) << o.out;
    EXPECT_NE(RunCli({"ledger", "show", "--ledger", ledger}).out.find("\"work_order\":\"WO-7\""), std::string::npos);
    auto mem = one.Memory();
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x2804, mem.begin() + 0x2808), (std::vector<uint8_t>{100, 0, 0, 0}));
    // three ports, prog32: a device that completes, one killed after its first writes, one never touched
    o = RunCliDuring({"upload", Example(), "--port", one.Path(), "--port", two.Path(), "--port", silent.Path(),
                      "--ledger", ledger, "--serial-at", "0x2808", "--serial-format", "prog32", "--operator", "anna",
                      "--work-order", "WO 8, \"rev B\"", "--report", dir.File("r.jsonl"), "--timeout", "100"},
                     [&](int cli) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                         for (const ChildProcess& c : ChildrenOf(cli))
                             if (std::find(c.args.begin(), c.args.end(), two.Path()) != c.args.end()) ::kill(c.pid, SIGKILL);
                     });
    EXPECT_EQ(o.status, 1) << o.err;
    std::map<std::string, std::string> serialOf;
    for (const auto& line : ParseReport(dir.File("r.jsonl"))) {
        if (line.count("serial")) serialOf[line.at("device")] = line.at("serial");
        EXPECT_EQ(line.at("work_order"), "WO 8, \"rev B\"");
        EXPECT_EQ(line.at("operator"), "anna");
    }
    ASSERT_EQ(serialOf.size(), 2u);  // the untouched device's line has none: its serial went back
    EXPECT_NE(serialOf[one.Path()], serialOf[two.Path()]);  // each device its own
    mem = one.Memory();
    const uint32_t first = static_cast<uint32_t>(std::stoul(serialOf[one.Path()]));
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x2808, mem.begin() + 0x2810),
              (std::vector<uint8_t>{static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), 0, 0,
                                    static_cast<uint8_t>(first >> 16), static_cast<uint8_t>(first >> 24), 0, 0}));
    EXPECT_GT(FramesWith(two, 0xA2), 0);  // killed after writing: its serial is spent all the same
    EXPECT_EQ(FramesWith(silent, 0xA1) + FramesWith(silent, 0xA2), 0);
    // the untouched device's serial (the third reserved, after 100) is the next one given
    std::set<std::string> back = {"101", "102", "103"};
    back.erase(serialOf[one.Path()]);
    back.erase(serialOf[two.Path()]);
    ASSERT_EQ(back.size(), 1u);
    o = RunCli({"ledger", "next", "--ledger", ledger});
    EXPECT_EQ(o.out, *back.begin() + "\n");
    o = RunCli({"ledger", "show", "--ledger", ledger, "--serial", serialOf[two.Path()]});
    EXPECT_NE(o.out.find("\"operator\":\"anna\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"work_order\":\"WO 8, \\\"rev B\\\"\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"outcome\":\"failed\""), std::string::npos) << o.out;
    // refused before any device is touched
    const int frames = one.FrameCount();
    o = RunCli({"upload", Example(), "--port", one.Path(), "--ledger", ledger, "--serial-at", "33FE"});
    EXPECT_EQ(o.status, 64);
    EXPECT_NE(o.err.find("must lie inside the image to upload"), std::string::npos) << o.err;
    o = RunCli({"upload", Example(), "--port", one.Path(), "--ledger", "postgresql:///none?host=" + dir.Path() +
                                                                          "&port=1&connect_timeout=2",
                "--serial-at", "2804"});
    EXPECT_EQ(o.status, 73);
    EXPECT_NE(o.err.find("cannot reach the database"), std::string::npos) << o.err;
    EXPECT_EQ(RunCli({"upload", Example(), "--port", one.Path(), "--serial-at", "2804"}).status, 64);  // no --ledger
    EXPECT_EQ(one.FrameCount(), frames);
    for (sim::Device* d : {&one, &two, &silent}) d->Stop();
}

// A station whose PostgreSQL server restarts between devices: the device plugged while the server
// is down is left untouched, not done, with the reason; the one plugged once it is back is
// connected again for and gets the next serial; the loss and the return are each said once.
TEST(SerialNumberTest, AStationOutlivesARestartOfItsPostgresServer) {
    TempDir tree;
    const std::string uri = StartPostgres(tree);
    ASSERT_FALSE(uri.empty()) << "the PostgreSQL server of the test did not start";
    fs::create_directories(tree.File("ports"));
    fs::create_directories(tree.File("sys/class/tty"));
    fs::create_directories(tree.File("dev"));
    sim::Device first, down, back;
    for (sim::Device* d : {&first, &down, &back}) {
        ASSERT_TRUE(d->Open());
        d->Start();
    }
    const auto reported = [&](std::size_t n) {
        return Eventually([&] { return ParseReport(tree.File("r.jsonl")).size() == n; });
    };
    const Outcome o = RunCliDuring(
        {"station", Example(), "--timeout", "300", "--ledger", uri, "--serial-at", "2804", "--report",
         tree.File("r.jsonl"), "--ports-dir", tree.File("ports"), "--dev-root", tree.File("dev"), "--sysfs-root",
         tree.File("sys")},
        [&](int cli) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            fs::create_symlink(first.Path(), tree.File("ports/com3"));
            EXPECT_TRUE(reported(1));
            StopPostgres(tree);
            fs::create_symlink(down.Path(), tree.File("ports/com4"));
            EXPECT_TRUE(reported(2));
            EXPECT_EQ(StartPostgres(tree), uri);
            fs::create_symlink(back.Path(), tree.File("ports/com5"));
            EXPECT_TRUE(reported(3));
            ::kill(cli, SIGINT);
        });
    const Outcome shown = RunCli({"ledger", "show", "--ledger", uri});
    StopPostgres(tree);
    EXPECT_EQ(o.status, 2) << o.err;
    std::map<std::string, std::map<std::string, std::string>> byPort;
    for (const auto& line : ParseReport(tree.File("r.jsonl"))) byPort[line.at("port")] = line;
    ASSERT_EQ(byPort.size(), 3u);
    EXPECT_EQ(byPort["COM3"]["outcome"], "completed");
    EXPECT_EQ(byPort["COM3"]["serial"], "1");
    EXPECT_EQ(byPort["COM4"]["outcome"], "not_done");
    EXPECT_EQ(byPort["COM4"]["reason"].rfind("no serial number: ledger: ", 0), 0u) << byPort["COM4"]["reason"];
    EXPECT_EQ(byPort["COM4"].count("serial"), 0u);
    EXPECT_EQ(byPort["COM5"]["outcome"], "completed");
    EXPECT_EQ(byPort["COM5"]["serial"], "2");  // the next serial: none was given while the server was down
    EXPECT_EQ(down.FrameCount() + down.FirmwareResetLines(), 0);
    const auto said = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = o.err.find(what); at != std::string::npos; at = o.err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(said("ledger: the connection to the database is lost ("), 1u) << o.err;
    EXPECT_EQ(said("ledger: connected again\n"), 1u) << o.err;
    EXPECT_LT(o.err.find("is lost ("), o.err.find("connected again")) << o.err;
    for (const char* serial : {"\"serial\":1,", "\"serial\":2,"})
        EXPECT_NE(shown.out.find(serial), std::string::npos) << shown.out << shown.err;
    for (sim::Device* d : {&first, &down, &back}) d->Stop();
}

// The state of serial in an SQLite ledger file ("" when it has none), read as another program would.
std::string SerialState(const std::string& ledger, uint32_t serial) {
    sqlite3* db = nullptr;
    std::string state;
    if (sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT state FROM serials WHERE serial = " + std::to_string(serial);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return state;
}

// How many runs of an SQLite ledger file meet condition (SQL), read as another program would.
int RunsWhere(const std::string& ledger, const std::string& condition) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT count(*) FROM runs WHERE " + condition;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// Waits until pid has ended, leaving it to be reaped by its parent.
void AwaitEnd(int pid) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// The sequence ends at 4294967295: the next device is left untouched and not done, ledger next
// says so, and --serial-first may not go back to the last serial given nor past the end. A device
// that failed after its first erase keeps its serial: the next run gets the one after it.
TEST(SerialNumberTest, TheSequenceEndsAndATouchedDevicesSerialIsNeverGivenAgain) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.sqlite");
    sim::Device refusing({.NakCommand = 0xA2}), good;
    ASSERT_TRUE(refusing.Open() && good.Open());
    refusing.Start();
    good.Start();
    const std::vector<std::string> run = {"upload", Example(), "--ledger", ledger, "--serial-at", "2804",
                                          "--report", dir.File("r.jsonl"), "--timeout", "100", "--port"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = run;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    Outcome o = RunCli(with({refusing.Path(), "--serial-first", "4294967294"}));
    EXPECT_EQ(o.status, 1) << o.err;  // its writes refused after the first erase
    o = RunCli(with({good.Path()}));
    ASSERT_EQ(o.status, 0) << o.err;
    const auto mem = good.Memory();
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x2804, mem.begin() + 0x2808),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    const int frames = good.FrameCount();
    o = RunCli(with({good.Path()}));
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(good.FrameCount(), frames);
    const auto report = ParseReport(dir.File("r.jsonl"));
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].at("serial"), "4294967294");
    EXPECT_EQ(report[1].at("serial"), "4294967295");
    EXPECT_EQ(report[2].at("outcome"), "not_done");
    EXPECT_EQ(report[2].count("serial"), 0u);
    EXPECT_EQ(report[2].at("reason").rfind("no serial numbers are left", 0), 0u) << report[2].at("reason");
    o = RunCli({"ledger", "next", "--ledger", ledger});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("no serial numbers are left"), std::string::npos) << o.err;
    o = RunCli(with({good.Path(), "--serial-first", "4294967295"}));
    EXPECT_EQ(o.status, 64);
    EXPECT_NE(o.err.find("may only move forward"), std::string::npos) << o.err;
    EXPECT_EQ(RunCli(with({good.Path(), "--serial-first", "4294967296"})).status, 64);
    EXPECT_EQ(good.FrameCount(), frames);
    refusing.Stop();
    good.Stop();
}

// A resume keeps the serial of the run it continues, which the device holds already in a page
// before the resume point: both runs are recorded with it, and only it is spent.
TEST(SerialNumberTest, AResumeKeepsTheSerialOfTheRunItContinues) {
    // On the same unit the resume keeps serial 7; on another unit put on the port meanwhile, the
    // resume is not borne out and the upload starts over with a serial of its own, since the first
    // unit may hold 7 already.
    for (const bool anotherUnit : {false, true}) {
        TempDir dir;
        const std::string ledger = dir.File("ledger.sqlite");
        sim::Device device({.CutLineAt = {50}, .CutForMs = 400});  // frame 50 is in the page at 0x3000
        ASSERT_TRUE(device.Open());
        device.Start();
        const std::vector<std::string> run = {"upload", Example(), "--port", device.Path(), "--verify", "--ledger",
                                              ledger, "--serial-at", "2804", "--timeout", "100"};
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = run;
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        };
        Outcome o = RunCli(with({"--serial-first", "7"}));
        ASSERT_EQ(o.status, 1) << o.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the line is back
        // another unit, whose first page holds other bytes, takes the place of the first
        if (anotherUnit) device.SetMemory(0x2800, std::vector<uint8_t>(0x800, 0x00));
        o = RunCli(with({"--resume"}));
        EXPECT_EQ(o.status, 0) << o.err;
        const std::string said = anotherUnit ? "do not hold this file" : "--resume: going on from the page at 0x00003000";
        EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
        const auto mem = device.Memory();
        const uint8_t held = anotherUnit ? 8 : 7;
        EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x2804, mem.begin() + 0x2808),
                  (std::vector<uint8_t>{held, 0, 0, 0}));
        o = RunCli({"ledger", "show", "--ledger", ledger});
        std::vector<std::string> serials;
        for (std::istringstream in(o.out); std::getline(in, o.err);)
            serials.push_back(nlohmann::json::parse(o.err).value("serial", nlohmann::json()).dump());
        EXPECT_EQ(serials, (std::vector<std::string>{"7", std::to_string(held)})) << o.out;
        EXPECT_EQ(RunCli({"ledger", "next", "--ledger", ledger}).out, std::to_string(held + 1) + "\n");
        device.Stop();
    }
}

// A ledger locked by another program once the run began. Locked once the serial was spent and
// until the end: the upload completes, its row is kept aside and it exits as for a lost report
// line, the serial spent, never left reserved; the next program that opens the ledger records the
// row, once. Locked before the spend (until the CPU reset): nothing is erased or written, the run
// is not done with the reason and its serial goes back.
TEST(SerialNumberTest, ALedgerLockedMidRunIsNeverPassedOverInSilence) {
    const struct {
        const char* lockedAt;  // the serial's state when the other program locks the ledger
        bool untilEnd;         // else until the controller's CPU reset
        int status;
        bool flashed;
        const char* said;
        const char* state;  // the serial's, at the end
        std::size_t rows;
    } cases[] = {{"spent", true, 74, true, "database is locked", "spent", 1},
                 {"reserved", false, 2, false, "serial 1 could not be spent: ledger: database is locked",
                  "returned", 1}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string ledger = dir.File("ledger.sqlite");
        sim::Device device({.DelayMs = 40});
        ASSERT_TRUE(device.Open());
        device.Start();
        sqlite3* other = nullptr;
        const Outcome o = RunCliDuring(
            {"upload", Example(), "--port", device.Path(), "--ledger", ledger, "--serial-at", "2804",
             "--serial-first", "1", "--timeout", "300"},
            [&](int cli) {
                ASSERT_TRUE(Eventually([&] { return SerialState(ledger, 1) == c.lockedAt; }));
                ASSERT_EQ(sqlite3_open(ledger.c_str(), &other), SQLITE_OK);
                sqlite3_busy_timeout(other, 5000);
                ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
                if (c.untilEnd)
                    AwaitEnd(cli);
                else
                    EXPECT_TRUE(Eventually([&] { return device.ResetCount() > 0; }));
                sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            });
        sqlite3_close(other);
        EXPECT_EQ(o.status, c.status) << c.lockedAt << ": " << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(FramesWith(device, 0xA1) + FramesWith(device, 0xA2) > 0, c.flashed) << c.lockedAt;
        EXPECT_EQ(SerialState(ledger, 1), c.state) << c.lockedAt;
        const Outcome shown = RunCli({"ledger", "show", "--ledger", ledger});
        const std::string& rows = shown.out;
        EXPECT_EQ(static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n')), c.rows) << rows;
        if (c.untilEnd) {
            EXPECT_NE(o.err.find("kept aside"), std::string::npos) << o.err;
            EXPECT_NE(shown.err.find("1 run kept aside"), std::string::npos) << shown.err;
            EXPECT_NE(rows.find("\"outcome\":\"completed\""), std::string::npos) << rows;
            EXPECT_EQ(RunCli({"ledger", "show", "--ledger", ledger}).out, rows);  // recorded once
        }
        device.Stop();
    }
}

// A row kept aside from the spend of a serial on: a program that opens the ledger while the run
// still goes records it ("cut short"), and the run's own end replaces it; a production line whose
// parent is killed outright leaves such a row for every unit that may hold its serial. The next
// program records them whatever path it names the ledger by.
TEST(SerialNumberTest, ARunCutShortOrStillRunningLeavesARowThatItsEndReplaces) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.sqlite");
    fs::create_directories(dir.File("other"));
    const std::string sameLedger = dir.File("other/../ledger.sqlite");
    sim::Device slow({.DelayMs = 30}), a({.DelayMs = 30}), b({.DelayMs = 30});
    for (sim::Device* d : {&slow, &a, &b}) {
        ASSERT_TRUE(d->Open());
        d->Start();
    }
    std::string meanwhile;
    Outcome o = RunCliDuring({"upload", Example(), "--port", slow.Path(), "--ledger", ledger, "--serial-at", "2804",
                              "--serial-first", "1", "--timeout", "300"},
                             [&](int) {
                                 ASSERT_TRUE(Eventually([&] { return FramesWith(slow, 0xA2) > 2; }));
                                 meanwhile = RunCli({"ledger", "show", "--ledger", sameLedger}).out;
                             });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(meanwhile.find("cut short"), std::string::npos) << meanwhile;  // recorded while it ran
    std::string rows = RunCli({"ledger", "show", "--ledger", ledger}).out;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
    EXPECT_NE(rows.find("\"outcome\":\"completed\""), std::string::npos) << rows;

    o = RunCliDuring({"upload", Example(), "--port", a.Path(), "--port", b.Path(), "--ledger", ledger, "--serial-at",
                      "2804", "--timeout", "300"},
                     [&](int cli) {
                         ASSERT_TRUE(Eventually([&] { return FramesWith(a, 0xA2) > 2 && FramesWith(b, 0xA2) > 2; }));
                         ::kill(cli, SIGKILL);
                     });
    rows = RunCli({"ledger", "show", "--ledger", sameLedger, "--outcome", "failed"}).out;
    for (sim::Device* d : {&a, &b}) {
        EXPECT_NE(rows.find("\"device\":\"" + d->Path() + "\""), std::string::npos) << rows;  // its unit's row
        d->Stop();
    }
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;

    // a unit of the line whose row is recorded leaves its siblings' provisional rows aside: a
    // unit still flashing is never in the ledger as failed
    sim::Device fast({.DelayMs = 10}), slower({.DelayMs = 30});
    for (sim::Device* d : {&fast, &slower}) {
        ASSERT_TRUE(d->Open());
        d->Start();
    }
    int notCompleted = -1;
    o = RunCliDuring({"upload", Example(), "--port", fast.Path(), "--port", slower.Path(), "--ledger", ledger,
                      "--serial-at", "2804", "--timeout", "300"},
                     [&](int) {
                         ASSERT_TRUE(Eventually([&] {
                             return RunsWhere(ledger, "device = '" + fast.Path() + "' AND outcome = 'completed'") == 1;
                         }));
                         const int frames = slower.FrameCount();  // a few more frames: the line has done its recording
                         ASSERT_TRUE(Eventually([&] { return slower.FrameCount() > frames + 6; }));
                         notCompleted = RunsWhere(ledger, "device = '" + slower.Path() + "'");
                     });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(notCompleted, 0);
    EXPECT_EQ(RunsWhere(ledger, "device = '" + slower.Path() + "' AND outcome = 'completed'"), 1);
    for (sim::Device* d : {&fast, &slower}) d->Stop();
    slow.Stop();
}

// Two Ctrl-C's after the first write end the process at once: the serial the device may hold was
// spent before its first erase, and the run's row, kept aside from then on, is recorded by the
// next program that opens the ledger.
TEST(SerialNumberTest, ASecondCtrlCAfterTheFirstWriteLeavesTheSerialSpent) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.sqlite");
    sim::Device device({.DelayMs = 20});
    ASSERT_TRUE(device.Open());
    device.Start();
    const Outcome o = RunCliDuring({"upload", Example(), "--port", device.Path(), "--ledger", ledger, "--serial-at",
                                    "2804", "--serial-first", "1", "--timeout", "300"},
                                   [&](int cli) {
                                       ASSERT_TRUE(Eventually([&] { return FramesWith(device, 0xA2) > 0; }));
                                       ::kill(cli, SIGINT);
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       ::kill(cli, SIGINT);
                                   });
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_EQ(SerialState(ledger, 1), "spent");
    const auto runs = JsonLines(RunCli({"ledger", "show", "--ledger", ledger}).out);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["serial"], 1);
    EXPECT_EQ(runs[0]["outcome"], "failed");
    EXPECT_NE(runs[0]["reason"].get<std::string>().find("before it could say"), std::string::npos);
    device.Stop();
}

// A ledger that does not exist is said, and created only by a run that says where its serials start
// (or gives none): ledger show and next, and an upload that gives serials, create nothing.
TEST(SerialNumberTest, AMissingLedgerIsNeverStartedByAMistypedName) {
    TempDir dir;
    sim::Device device;
    ASSERT_TRUE(device.Open());
    device.Start();
    const std::string missing = dir.File("typo.sqlite");
    for (const char* what : {"show", "next"}) {
        const Outcome o = RunCli({"ledger", what, "--ledger", missing});
        EXPECT_EQ(o.status, 66) << what;
        EXPECT_NE(o.err.find(missing + ": no such ledger"), std::string::npos) << o.err;
    }
    const Outcome o = RunCli({"upload", Example(), "--port", device.Path(), "--ledger", missing, "--serial-at", "2804"});
    EXPECT_EQ(o.status, 66);
    EXPECT_NE(o.err.find("give --serial-first to start a new ledger"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(missing));
    // an empty file (made by hand) holds no ledger either, and stays empty
    const std::string empty = dir.File("empty.sqlite");
    std::ofstream{empty};
    EXPECT_EQ(RunCli({"ledger", "next", "--ledger", empty}).status, 66);
    EXPECT_EQ(RunCli({"upload", Example(), "--port", device.Path(), "--ledger", empty, "--serial-at", "2804"}).status, 66);
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_EQ(device.FrameCount() + device.FirmwareResetLines(), 0);
    device.Stop();
}

// A station on PostgreSQL: a server restarted between two devices is connected to again for the
// second, and an operator's name that is not UTF-8 is recorded as the report writes it.
TEST(SerialNumberTest, APostgresStationConnectsAgainAndKeepsNamesThatAreNotUtf8) {
    TempDir tree;
    const std::string uri = StartPostgres(tree);
    ASSERT_FALSE(uri.empty()) << "the PostgreSQL server of the test did not start";
    fs::create_directories(tree.File("ports"));
    fs::create_directories(tree.File("sys/class/tty"));
    fs::create_directories(tree.File("dev"));
    sim::Device first, later;
    ASSERT_TRUE(first.Open() && later.Open());
    first.Start();
    later.Start();
    const Outcome o = RunCliDuring(
        {"station", Example(), "--timeout", "300", "--ledger", uri, "--serial-at", "2804", "--operator", "\xC9va",
         "--report", tree.File("r.jsonl"), "--ports-dir", tree.File("ports"), "--dev-root", tree.File("dev"),
         "--sysfs-root", tree.File("sys")},
        [&](int cli) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            fs::create_symlink(first.Path(), tree.File("ports/com3"));
            EXPECT_TRUE(Eventually([&] { return fs::exists(tree.File("r.jsonl")) && fs::file_size(tree.File("r.jsonl")) > 0; }));
            StopPostgres(tree);
            EXPECT_EQ(StartPostgres(tree), uri);
            fs::create_symlink(later.Path(), tree.File("ports/com4"));
            EXPECT_TRUE(Eventually([&] { return ParseReport(tree.File("r.jsonl")).size() == 2; }));
            ::kill(cli, SIGINT);
        });
    EXPECT_EQ(o.status, 0) << o.err;
    const Outcome shown = RunCli({"ledger", "show", "--ledger", uri});
    StopPostgres(tree);
    std::vector<std::string> rows;
    for (std::istringstream in(shown.out); std::getline(in, rows.emplace_back());) {
        const auto row = nlohmann::json::parse(rows.back());
        EXPECT_EQ(row.at("outcome"), "completed");
        EXPECT_EQ(row.at("operator"), "\xC3\x89va");  // the character of the byte's value, as in the report
    }
    rows.pop_back();
    EXPECT_EQ(rows.size(), 2u) << shown.out << shown.err;
    first.Stop();
    later.Stop();
}

// A PostgreSQL URI's password is never said, also when libpq quotes it in its message (a bad %
// sequence) or the connection is refused.
TEST(SerialNumberTest, APostgresPasswordIsNeverSaid) {
    TempDir dir;
    sim::Device device;
    ASSERT_TRUE(device.Open());
    device.Start();
    const std::string at = "?host=" + dir.Path() + "&port=1&connect_timeout=2";
    for (const std::string& uri : std::vector<std::string>{"postgresql://anna:s3cr%zzet@localhost/none",
                                                           "postgresql:///none" + at + "&password=s3cr%zzet",
                                                           "postgres://anna:s3cr%25t@/none" + at,
                                                           // unescaped '@', '/' and '&' split the password for libpq
                                                           "postgresql://anna:s3cr@t0p@localhost:1/none",
                                                           "postgresql://anna:s3cr/t0p@localhost:1/none",
                                                           "postgresql:///none" + at + "&password=s3cr&t0p"}) {
        for (const Outcome& o : {RunCli({"ledger", "next", "--ledger", uri}),
                                 RunCli({"upload", Example(), "--port", device.Path(), "--ledger", uri, "--serial-at",
                                         "2804", "--serial-first", "1"})}) {
            EXPECT_NE(o.status, 0);
            EXPECT_FALSE(o.err.empty());
            EXPECT_EQ((o.out + o.err).find("s3cr"), std::string::npos) << uri << ": " << o.out << o.err;
            EXPECT_EQ((o.out + o.err).find("t0p"), std::string::npos) << uri << ": " << o.out << o.err;
        }
    }
    EXPECT_EQ(device.FrameCount(), 0);
    device.Stop();
}

// PostgreSQL as a factory runs it: over TLS (verify-full against the server's CA, or require), with
// the password in the URI, in a PGPASSFILE, or in ~/.pgpass for a service file's connection. Every
// way that connects records both devices of a run with serials of their own, and the password is in
// no output, event, report, log or child's arguments (the children carry no URI at all). A server
// that refuses (a CA that did not sign its certificate, a wrong password, no TLS, no server) is
// exit 73 with libpq's reason on one line, before any device is touched.
TEST(SerialNumberTest, APostgresServerIsReachedAsEveryLibpqProgramReachesIt) {
    TempDir tree;
    const std::string password = "Qz7-s3cret";
    const std::string base = StartTlsPostgres(tree, password);  // postgresql://line@localhost:PORT/postgres
    ASSERT_FALSE(base.empty()) << "the PostgreSQL server of the test did not start";
    const std::string port = base.substr(base.rfind(':') + 1, base.rfind('/') - base.rfind(':') - 1);
    const std::string ca = tree.File("pg/tls/ca.crt");
    const std::string entry = "localhost:" + port + ":postgres:line:" + password + "\n";
    fs::create_directories(tree.File("home"));
    for (const std::string& file : {tree.File("pgpass"), tree.File("home/.pgpass")}) {
        std::ofstream(file) << entry;
        ::chmod(file.c_str(), 0600);  // libpq ignores a password file that others can read
    }
    std::ofstream(tree.File("services")) << "[line]\nhost=localhost\nport=" << port
                                         << "\ndbname=postgres\nuser=line\nsslmode=verify-full\nsslrootcert=" << ca << "\n";
    std::vector<uint8_t> image(128, 0x5A);  // two blocks, the serial in the first
    std::ofstream(tree.File("fw.hex"), std::ios::binary) << HexText(0x2800, image.data(), image.size());
    struct Way {
        const char* name;
        std::string uri;
        std::vector<std::pair<std::string, std::string>> env;
        const char* refusal;  // a piece of libpq's reason; nullptr: it connects
    };
    const std::string withPassword = "postgresql://line:" + password + "@localhost:" + port + "/postgres";
    const std::vector<std::pair<std::string, std::string>> passFile = {{"PGPASSFILE", tree.File("pgpass")}};
    const Way ways[] = {
        {"the URI's password, verify-full", withPassword + "?sslmode=verify-full&sslrootcert=" + ca, {}, nullptr},
        {"a PGPASSFILE, require", base + "?sslmode=require", passFile, nullptr},
        {"a service file, ~/.pgpass",
         "postgresql:///?service=line",
         {{"PGSERVICEFILE", tree.File("services")}, {"HOME", tree.File("home")}},
         nullptr},
        {"another CA", base + "?sslmode=verify-full&sslrootcert=" + tree.File("pg/tls/other-ca.crt"), passFile,
         "certificate verify failed"},
        {"a wrong password", "postgresql://line:n0t-it@localhost:" + port + "/postgres?sslmode=require", {},
         "password authentication failed"},
        {"no TLS", base + "?sslmode=disable", passFile, "no encryption"},
        {"no server", "postgresql://line@localhost:1/postgres?sslmode=require", passFile, "Connection refused"},
    };
    sim::Device a, b;
    for (sim::Device* d : {&a, &b}) {
        ASSERT_TRUE(d->Open());
        d->Start();
    }
    std::set<std::string> serials;
    int recorded = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [name, value] : way.env) {
            const char* old = std::getenv(name.c_str());
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        fs::remove_all(tree.File("logs"));
        fs::remove(tree.File("r.jsonl"));
        const int frames = a.FrameCount() + b.FrameCount();
        std::vector<std::string> childArgs;
        const Outcome o = RunCliDuring({"upload", tree.File("fw.hex"), "--port", a.Path(), "--port", b.Path(), "--timeout",
                                        "300", "--ledger", way.uri, "--serial-at", "2804", "--report",
                                        tree.File("r.jsonl"), "--log-dir", tree.File("logs"), "--json"},
                                       [&](int cli) {
                                           Eventually([&] {
                                               // (a child that has not yet run its own program still
                                               // shows its parent's arguments: those are not its own)
                                               for (const ChildProcess& c : ChildrenOf(cli))
                                                   if (std::count(c.args.begin(), c.args.end(), std::string("--port")) == 1)
                                                       for (const std::string& arg : c.args) childArgs.push_back(arg);
                                               siginfo_t ended{};
                                               ::waitid(P_PID, static_cast<id_t>(cli), &ended,
                                                        WEXITED | WNOWAIT | WNOHANG);
                                               return !childArgs.empty() || ended.si_pid != 0;
                                           });
                                       });
        for (const auto& [name, value] : saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        std::string everything = o.out + o.err;
        for (const std::string& arg : childArgs) everything += arg + "\n";
        if (fs::exists(tree.File("r.jsonl"))) everything += tree.Read("r.jsonl");
        if (fs::exists(tree.File("logs")))
            for (const auto& log : fs::directory_iterator(tree.File("logs")))
                everything += tree.Read("logs/" + log.path().filename().string());
        EXPECT_EQ(everything.find(password), std::string::npos) << everything;
        if (way.refusal) {
            EXPECT_EQ(o.status, 73) << o.err;
            EXPECT_NE(o.err.find(way.refusal), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;  // one line
            EXPECT_EQ(a.FrameCount() + b.FrameCount(), frames);
            continue;
        }
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_FALSE(childArgs.empty());
        EXPECT_EQ(std::find(childArgs.begin(), childArgs.end(), "--ledger"), childArgs.end());
        EXPECT_EQ(std::find(childArgs.begin(), childArgs.end(), way.uri), childArgs.end());
        const auto report = ParseReport(tree.File("r.jsonl"));
        EXPECT_EQ(report.size(), 2u);
        for (const auto& line : report) {
            EXPECT_EQ(line.at("outcome"), "completed");
            EXPECT_TRUE(serials.insert(line.at("serial")).second) << "serial " << line.at("serial") << " twice";
        }
        recorded += 2;
    }
    const Outcome shown = RunCli({"ledger", "show", "--ledger", withPassword + "?sslmode=require"});
    StopPostgres(tree);
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), recorded) << shown.out << shown.err;
    for (const std::string& serial : serials)
        EXPECT_NE(shown.out.find("\"serial\":" + serial + ","), std::string::npos) << shown.out;
    for (sim::Device* d : {&a, &b}) d->Stop();
}

// TZ for one scope: the command lines started in it read their local time so.
struct LocalZone {
    explicit LocalZone(const char* tz) : saved(std::getenv("TZ") ? std::getenv("TZ") : "") {
        ::setenv("TZ", tz, 1);
    }
    ~LocalZone() { saved.empty() ? ::unsetenv("TZ") : ::setenv("TZ", saved.c_str(), 1); }
    std::string saved;
};

// A ledger of five known runs, P1 to P5 by port, oldest first (P3 and P4 started in the same
// second, P3 recorded first, and are recorded out of time order with P5).
std::string LedgerOfKnownRuns(TempDir& dir) {
    const std::string where = dir.File("known.sqlite");
    std::string why;
    auto ledger = OpenLedger(where, why);
    EXPECT_TRUE(ledger) << why;
    if (!ledger) return where;
    const auto run = [](const char* port, std::optional<uint32_t> serial, const char* station,
                        const char* who, const char* order, const char* outcome, const char* reason,
                        const char* start) {
        LedgerRun r;
        r.Port = port, r.Serial = serial, r.Station = station, r.Operator = who,
        r.WorkOrder = order;
        r.Outcome = outcome, r.Reason = reason, r.Start = r.End = start, r.Blocks = 48;
        r.HexPath = "/srv/fw,\"v3\"\nfinal.hex";
        return r;
    };
    for (const LedgerRun& r :
         {run("P1", 100, "bench-1", "anna", "WO-1", "completed", "", "2026-12-08T22:30:00Z"),
          run("P2", 101, "bench-1", "Smith, \"Bo\"", "WO-1", "failed",
              "write at 0x00002840: RX ERROR (NAK)", "2026-12-09T06:00:00Z"),
          run("P5", 103, "bench-1", "anna", "WO-1", "completed", "", "2026-12-10T01:00:00Z"),
          run("P3", std::nullopt, "bench-2",
              "\xC4\x8C"
              "arl",
              "WO-2", "not_done", "cannot open /dev/ttyUSB1: No such file or directory",
              "2026-12-09T07:00:00Z"),
          run("P4", 102, "bench-2", "Smith, \"Bo\"", "", "failed",
              "write at 0x00003940: RX ERROR (NAK)", "2026-12-09T07:00:00Z")})
        EXPECT_TRUE(ledger->Record(r, why)) << why;
    return where;
}


// ledger show's filters narrow the runs and combine, oldest first; a value that is not one is
// refused (exit 64) with the option and the value named.
TEST(LedgerQueryTest, ShowFiltersCombineAndRefuseWhatTheyCannotRead) {
    TempDir dir;
    const LocalZone utc("UTC0");
    const std::string ledger = LedgerOfKnownRuns(dir);
    const struct {
        std::vector<std::string> args;
        std::string ports;  // the runs shown, or what the refusal says
    } cases[] = {
        {{}, "P1 P2 P3 P4 P5"},
        {{"--since", "2026-12-09T06:00:00Z"}, "P2 P3 P4 P5"},
        {{"--until", "2026-12-09"}, "P1 P2 P3 P4"},  // the whole day
        {{"--since", "2026-12-09T08:00:00+01:00", "--until", "2026-12-09T07:00Z"}, "P3 P4"},
        {{"--since", "2026-12-09T07:00"}, "P3 P4 P5"},  // local time
        {{"--serial", "101"}, "P2"},
        {{"--operator", "Smith, \"Bo\""}, "P2 P4"},
        {{"--station", "bench-2"}, "P3 P4"},
        {{"--work-order", "WO-1"}, "P1 P2 P5"},
        {{"--work-order", ""}, "P4"},
        {{"--outcome", "failed"}, "P2 P4"},
        {{"--station", "bench-1", "--operator", "anna", "--outcome", "completed", "--until",
          "2026-12-09"},
         "P1"},
        {{"--since", "2026-02-29"}, "--since: '2026-02-29' is not a date or time"},
        {{"--until", "tomorrow"}, "--until: 'tomorrow' is not a date or time"},
        {{"--outcome", "done"}, "--outcome: 'done' is not completed, failed or not_done"},
        {{"--serial", "-1"}, "--serial: '-1' is not a serial number"},
        {{"--serial", "4294967296"}, "--serial: '4294967296' is not a serial number"},
        {{"--format", "xml"}, "--format: 'xml' is not jsonl, csv or table"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"ledger", "show", "--ledger", ledger};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunCli(args);
        const std::string said = ::testing::PrintToString(c.args);
        if (c.ports.rfind("--", 0) == 0) {
            EXPECT_EQ(o.status, 64) << said;
            EXPECT_EQ(o.err.rfind(c.ports, 0), 0u) << said << o.err;
            EXPECT_EQ(o.out, "") << said;
            continue;
        }
        std::string ports;
        for (const auto& run : JsonLines(o.out))
            ports += (ports.empty() ? "" : " ") + run.at("port").get<std::string>();
        EXPECT_EQ(o.status, 0) << said << o.err;
        EXPECT_EQ(ports, c.ports) << said;
    }
    // the table's columns line up however many bytes a character takes (Čarl's row)
    std::istringstream table(
        RunCli({"ledger", "show", "--ledger", ledger, "--format", "table"}).out);
    std::set<long> outcomeColumn;
    for (std::string line; std::getline(table, line);) {
        const std::size_t at = std::min({line.find("outcome"), line.find("completed"),
                                         line.find("failed"), line.find("not_done"), line.size()});
        outcomeColumn.insert(
            std::count_if(line.begin(), line.begin() + static_cast<long>(at),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    EXPECT_EQ(outcomeColumn.size(), 1u);
}

// CSV as a CSV reader reads it back: every field as the ledger keeps it, commas, quotes and line
// ends included; a yield of none is an empty field.
TEST(LedgerQueryTest, CsvReadsBackFieldForField) {
    TempDir dir;
    const LocalZone utc("UTC0");
    const std::string ledger = LedgerOfKnownRuns(dir);
    const auto readBack = [&](const std::vector<std::string>& args) {
        const Outcome o = RunCli(args);
        EXPECT_EQ(o.status, 0) << o.err;
        std::ofstream(dir.File("out.csv"), std::ios::binary) << o.out;
        const std::string command =
            "python3 -c 'import csv, json, sys; "
            "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
            dir.File("out.csv");
        std::string json;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) json.append(buf, n);
            ::pclose(p);
        }
        return nlohmann::json::parse(json.empty() ? "[]" : json);
    };
    const auto runs =
        readBack({"ledger", "show", "--ledger", ledger, "--outcome", "failed", "--format", "csv"});
    ASSERT_EQ(runs.size(), 3u) << runs.dump();
    const auto& header = runs[0];
    const auto field = [&](std::size_t row, const char* name) {
        const auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? nlohmann::json() : runs[row][at - header.begin()];
    };
    EXPECT_EQ(field(1, "operator"), "Smith, \"Bo\"");
    EXPECT_EQ(field(1, "hex_file"), "/srv/fw,\"v3\"\nfinal.hex");
    EXPECT_EQ(field(1, "reason"), "write at 0x00002840: RX ERROR (NAK)");
    EXPECT_EQ(field(2, "serial"), "102");
    EXPECT_EQ(field(2, "work_order"), "");
    const auto groups =
        readBack({"ledger", "stats", "--ledger", ledger, "--by", "operator", "--format", "csv"});
    ASSERT_EQ(groups.size(), 4u) << groups.dump();
    EXPECT_EQ(groups[0],
              nlohmann::json({"group", "runs", "completed", "failed", "not_done", "yield"}));
    EXPECT_EQ(groups[1], nlohmann::json({"Smith, \"Bo\"", "2", "0", "2", "0", "0.0000"}));
    EXPECT_EQ(groups[3], nlohmann::json({"\xC4\x8C"
                                         "arl",
                                         "1", "0", "0", "1", ""}));
}

// stats: one line per group, with its yield; by reason the causes without their addresses,
// the largest first, and a group of runs that were all not done has no yield.
TEST(LedgerQueryTest, StatsGroupsRunsAndGivesTheYieldAndTheCausesLargestFirst) {
    TempDir dir;
    const LocalZone utc("UTC0");
    const std::string ledger = LedgerOfKnownRuns(dir);
    const auto stats = [&](const char* by, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"ledger", "stats", "--ledger", ledger, "--by", by};
        args.insert(args.end(), more.begin(), more.end());
        const Outcome o = RunCli(args);
        EXPECT_EQ(o.status, 0) << by << o.err;
        return JsonLines(o.out);
    };
    using nlohmann::json;
    const auto line = [](const char* group, int runs, int completed, int failed, int notDone,
                         json yield) {
        return json{{"group", group},   {"runs", runs},        {"completed", completed},
                    {"failed", failed}, {"not_done", notDone}, {"yield", yield}};
    };
    EXPECT_EQ(json(stats("operator")),
              json({line("Smith, \"Bo\"", 2, 0, 2, 0, 0.0), line("anna", 2, 2, 0, 0, 1.0),
                    line("\xC4\x8C"
                         "arl",
                         1, 0, 0, 1, nullptr)}));
    EXPECT_EQ(
        json(stats("reason")),
        json({line("write: RX ERROR (NAK)", 2, 0, 2, 0, 0.0),
              line("cannot open /dev/ttyUSB1: No such file or directory", 1, 0, 0, 1, nullptr)}));
    // the filters narrow what is grouped
    EXPECT_EQ(json(stats("station", {"--since", "2026-12-09", "--until", "2026-12-09"})),
              json({line("bench-1", 1, 0, 1, 0, 0.0), line("bench-2", 2, 0, 1, 1, 0.0)}));
    const Outcome refused = RunCli({"ledger", "stats", "--ledger", ledger, "--by", "week"});
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.err.rfind("--by: 'week' is not day, station", 0), 0u) << refused.err;
}

// Two stations on one ledger, 100 devices each in rounds of 10 at once, with children killed at
// random moments: no serial is given twice, and every serial that reached a device is in exactly
// one run of the ledger, that device's, whose outcome is what the device holds.
class LedgerStationsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LedgerStationsTest, NoSerialTwiceAndEverySpentOneInTheRunOfItsDevice) {
    TempDir tree;
    const bool postgres = std::string(GetParam()) == "PostgreSQL";
    const std::string ledger = postgres ? StartPostgres(tree) : tree.File("ledger.sqlite");
    ASSERT_FALSE(ledger.empty()) << "the PostgreSQL server of the test did not start";
    // the ledger's database is there before the first run (one that gives serials creates none)
    if (!postgres) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(ledger.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE made (x); DROP TABLE made", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // a firmware of two blocks with a placeholder where the serial goes
    std::vector<uint8_t> image(128);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + 1);
    {
        std::ofstream(tree.File("fw.hex"), std::ios::binary) << HexText(0x2800, image.data(), image.size());
    }
    constexpr int kStations = 2, kRounds = 10, kPorts = 10;
    struct Unit {
        std::string device;
        std::vector<uint8_t> memory;
        bool killed = false;
    };
    std::vector<Unit> units[kStations];
    auto station = [&](int s) {
        std::mt19937 rng(static_cast<unsigned>(s + 7));
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::unique_ptr<sim::Device>> devices;
            std::vector<std::string> args = {"upload", tree.File("fw.hex"), "--timeout", "300", "--ledger", ledger,
                                             "--serial-at", "2804", "--report",
                                             tree.File("r" + std::to_string(s) + "-" + std::to_string(r))};
            for (int p = 0; p < kPorts; ++p) {
                devices.push_back(std::make_unique<sim::Device>());
                if (!devices.back()->Open()) return;
                devices.back()->Start();
                args.insert(args.end(), {"--port", devices.back()->Path()});
            }
            std::set<std::string> killed;
            RunCliDuring(args, [&](int cli) {
                for (int k = 0; k < 3; ++k) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
                    // wait for a child that runs its own program (however slow this machine is)
                    std::vector<ChildProcess> children;
                    for (int i = 0; i < 200 && children.empty(); ++i) {
                        for (const ChildProcess& c : ChildrenOf(cli))
                            if (std::count(c.args.begin(), c.args.end(), std::string("--port")) == 1) children.push_back(c);
                        if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (children.empty()) continue;
                    const ChildProcess& c = children[rng() % children.size()];
                    for (const auto& d : devices)
                        if (std::find(c.args.begin(), c.args.end(), d->Path()) != c.args.end()) killed.insert(d->Path());
                    ::kill(c.pid, SIGKILL);
                }
            });
            for (auto& d : devices) {
                d->Stop();
                units[s].push_back({d->Path(), d->Memory(), killed.count(d->Path()) > 0});
            }
        }
    };
    std::thread other(station, 1);
    station(0);
    other.join();
    const Outcome shown = RunCli({"ledger", "show", "--ledger", ledger});
    if (postgres) StopPostgres(tree);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::map<uint32_t, std::vector<nlohmann::json>> runsOf;
    std::size_t runs = 0;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
        const auto run = nlohmann::json::parse(line);
        ++runs;
        if (run.value("serial", nlohmann::json()).is_number()) runsOf[run["serial"].get<uint32_t>()].push_back(run);
    }
    EXPECT_EQ(runs, std::size_t{kStations * kRounds * kPorts});
    for (const auto& [serial, list] : runsOf) EXPECT_EQ(list.size(), 1u) << "serial " << serial << " in several runs";
    std::set<uint32_t> inDevices;
    int completed = 0, killed = 0;
    for (const auto& station : units) {
        for (const Unit& u : station) {
            killed += u.killed;
            const bool holdsImage = std::equal(image.begin(), image.begin() + 4, u.memory.begin() + 0x2800) &&
                                    std::equal(image.begin() + 8, image.end(), u.memory.begin() + 0x2808);
            const uint32_t serial = u.memory[0x2804] | u.memory[0x2805] << 8 | u.memory[0x2806] << 16 |
                                    static_cast<uint32_t>(u.memory[0x2807]) << 24;
            if (serial == 0xFFFFFFFFu) {
                EXPECT_FALSE(holdsImage) << u.device;
                continue;  // the serial's block never reached this device
            }
            EXPECT_TRUE(inDevices.insert(serial).second) << "serial " << serial << " in two devices";
            ASSERT_EQ(runsOf.count(serial), 1u) << "serial " << serial << " of " << u.device << " in no run";
            const nlohmann::json& run = runsOf[serial].front();
            EXPECT_EQ(run["device"], u.device);
            const bool done = run["outcome"] == "completed";
            completed += done;
            // a child killed between its last read-back and its end leaves a sound device, not done
            EXPECT_TRUE(done == holdsImage || (holdsImage && u.killed)) << u.device << " " << run.dump();
        }
    }
    EXPECT_GT(killed, kStations * kRounds);
    EXPECT_GT(completed, kStations * kRounds * kPorts / 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, LedgerStationsTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

// Line profiles: profile new and profile check give back every option, and upload --profile runs
// it on two devices with the operator and work order typed beside it.
std::string CopyOfExample(const TempDir& dir, const std::string& name) {
    FileText f;
    EXPECT_TRUE(f.Open(Example()));
    dir.Write(name, std::string(f.Text()));
    return dir.File(name);
}

TEST(LineProfileCliTest, NewThenCheckGivesBackEveryOptionAndRefusesAFaultWithItsLine) {
    TempDir dir;
    const std::string fw = CopyOfExample(dir, "fw.hex");
    Outcome o = RunCli({"profile", "new", "--firmware", fw, "--port", "COM3", "--port", "/dev/ttyUSB1", "--label",
                        "Left", "--label", "Right", "--verify-all", "--retries", "2", "--serial-at", "2808",
                        "--serial-format", "prog32", "--serial-first", "100", "--ledger",
                        "postgresql://line:secret@db/line", "--operator-required"});
    ASSERT_EQ(o.status, 0) << o.err;
    dir.Write("line.ini", o.out);
    o = RunCli({"profile", "check", dir.File("line.ini")});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string& said :
         {"firmware:  " + fw, "sha256:    " + FileSha256(fw) + " (the file's bytes match)",
          std::string("ports:     COM3 (Left), /dev/ttyUSB1 (Right)"), std::string("verify:    all"),
          std::string("retries:   2"), std::string("serials:   at 0x00002808, prog32, a new ledger starts at 100"),
          std::string("ledger:    postgresql://line:***@db/line"), std::string("operator:  required")})
        EXPECT_NE(o.out.find(said), std::string::npos) << said << "\n" << o.out;
    EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;

    const std::string head = "[firmware]\nfile=fw.hex\nsha256=" + FileSha256(fw) + "\n";
    struct Case {
        std::string text;  // "" for no profile at all
        int status;
        std::string err;
    } cases[] = {
        {head + "[line]\nports=COM3\n", 0, ""},
        {head + "[line]\nports=COM3\nretries=101\n", 64, "line.ini:6: retries '101'"},
        {head + "[line]\nstation=true\n[operator]\nrequire=true\n", 64, "line.ini:7: unknown key 'require'"},
        {"[firmware]\nfile=gone.hex\nsha256=" + FileSha256(fw) + "\n[line]\nports=COM3\n", 65, "gone.hex cannot be read"},
        {"[firmware]\nfile=fw.hex\nsha256=" + std::string(64, '0') + "\n[line]\nports=COM3\n", 65, "has changed"},
        {"", 66, "other.ini: no such profile"},
        {"/dev/zero", 64, "/dev/zero: larger than 64 KiB"},  // refused after its first bytes
        {head + "[line]\nports=COM3\n[serials]\nat=2A000\n[ledger]\nwhere=l.db\n", 64,
         "line.ini: [serials] at 0002A000: the serial's 4 bytes must lie inside the image"},
    };
    for (const Case& c : cases) {
        const bool named = c.text.empty() || c.text[0] == '/';
        const std::string path = c.text[0] == '/' ? c.text : dir.File(c.text.empty() ? "other.ini" : "line.ini");
        if (!named) dir.Write("line.ini", c.text);
        o = RunCli({"profile", "check", path});
        EXPECT_EQ(o.status, c.status) << c.text << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), c.status ? 1 : 0) << o.err;
    }
    // what cannot make a profile is refused, and nothing is written
    for (const std::vector<std::string>& beside :
         {std::vector<std::string>{"--station", "--port", "COM3"}, {"--port", "COM3", "--gsm", ""}}) {
        std::vector<std::string> args = {"profile", "new", "--firmware", fw};
        args.insert(args.end(), beside.begin(), beside.end());
        o = RunCli(args);
        EXPECT_EQ(o.status, 64) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// A station's profile flashes each adapter as it is plugged in, with the profile's firmware and
// verification.
TEST(LineProfileCliTest, AStationRunsItsProfile) {
    TempDir dir;
    const std::string fw = CopyOfExample(dir, "fw.hex");
    for (const char* folder : {"ports", "sys/class/tty", "dev"}) fs::create_directories(dir.File(folder));
    dir.Write("station.ini", "[firmware]\nfile=fw.hex\nsha256=" + FileSha256(fw) +
                                 "\n[line]\nstation=true\nverify=all\n");
    sim::Device unit;
    ASSERT_TRUE(unit.Open());
    unit.Start();
    const Outcome o = RunCliDuring({"station", "--profile", dir.File("station.ini"), "--report", dir.File("r.jsonl"),
                                    "--ports-dir", dir.File("ports"), "--dev-root", dir.File("dev"), "--sysfs-root",
                                    dir.File("sys")},
                                   [&](int cli) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                       fs::create_symlink(unit.Path(), dir.File("ports/com3"));
                                       Eventually([&] { return fs::exists(dir.File("r.jsonl")) && fs::file_size(dir.File("r.jsonl")) > 0; });
                                       ::kill(cli, SIGINT);
                                   });
    EXPECT_EQ(o.status, 0) << o.err;
    const auto report = ParseReport(dir.File("r.jsonl"));
    ASSERT_EQ(report.size(), 1u) << o.err;
    EXPECT_EQ(report[0].at("outcome"), "completed");
    EXPECT_EQ(report[0].at("verification"), "all");
    EXPECT_TRUE(HoldsImage(unit));
    unit.Stop();
}

TEST(LineProfileCliTest, UploadRunsTheProfileAndRefusesItsFirmwareChangedAndOptionsBesideIt) {
    TempDir dir;
    const std::string fw = CopyOfExample(dir, "fw.hex");
    sim::Device a, b;
    ASSERT_TRUE(a.Open() && b.Open());
    a.Start();
    b.Start();
    // relative paths are taken from the profile's folder, whatever folder the line runs in
    dir.Write("line.ini", "[firmware]\nfile=fw.hex\nsha256=" + FileSha256(fw) + "\n[line]\nports=" + a.Path() +
                              ", " + b.Path() + "\nlabels=Left, Right\nverify=all\n[serials]\nat=2804\nfirst=100\n[ledger]\nwhere=line.db\n" +
                              "[operator]\nrequired=true\n");
    const std::string profile = dir.File("line.ini");
    Outcome o = RunCli({"upload", "--profile", profile, "--work-order", "WO-9"});
    EXPECT_EQ(o.status, 64);  // no operator named
    EXPECT_NE(o.err.find("required=true: give --operator"), std::string::npos) << o.err;
    o = RunCli({"upload", "--profile", profile, "--operator", "anna", "--work-order", "WO-9", "--report",
                dir.File("r.jsonl")});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto image = ExampleImage();
    std::set<uint32_t> serials;
    for (const sim::Device* d : {&a, &b}) {
        auto mem = d->Memory();
        const uint32_t serial = mem[0x2804] | mem[0x2805] << 8 | mem[0x2806] << 16 | uint32_t{mem[0x2807]} << 24;
        serials.insert(serial);
        std::copy(image.begin() + 4, image.begin() + 8, mem.begin() + 0x2804);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin() + 0x2800));
    }
    EXPECT_EQ(serials, (std::set<uint32_t>{100, 101}));
    const auto report = ParseReport(dir.File("r.jsonl"));
    ASSERT_EQ(report.size(), 2u);
    for (const auto& line : report) {
        EXPECT_EQ(line.at("verification"), "all");
        EXPECT_EQ(line.at("hex_sha256"), FileSha256(fw));
        EXPECT_EQ(line.at("operator"), "anna");
        EXPECT_EQ(line.at("work_order"), "WO-9");
        EXPECT_EQ(line.at("label"), line.at("device") == a.Path() ? "Left" : "Right");  // each fixture's own
    }
    o = RunCli({"ledger", "show", "--ledger", dir.File("line.db"), "--operator", "anna", "--work-order", "WO-9"});
    EXPECT_EQ(JsonLines(o.out).size(), 2u) << o.out << o.err;
    // the next run of the line goes on from the ledger: first= started it only
    o = RunCli({"upload", "--profile", profile, "--operator", "anna"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(RunCli({"ledger", "next", "--ledger", dir.File("line.db")}).out, "104\n");

    // a changed firmware, and options typed beside the profile: refused before any frame is sent
    const int frames = a.FrameCount() + b.FrameCount();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"upload", "--profile", profile, "--operator", "anna", "--verify", "--port", a.Path()}, 64,
         "--port, --verify cannot be given beside a profile"},
        {{"upload", fw, "--profile", profile, "--operator", "anna"}, 64, "FILE cannot be given beside"},
        {{"station", "--profile", profile, "--operator", "anna"}, 64, "runs with 'upload --profile'"},
        {{"upload", "--profile", dir.File("none.ini")}, 66, "none.ini: no such profile"},
        // a production line's child's own options, hidden from --help, are options all the same
        {{"upload", "--profile", profile, "--operator", "anna", "--serial", "100"}, 64, "--serial cannot be given"},
        {{"upload", "--profile", dir.File("leak.ini"), "--operator", "anna"}, 64, "leak.ini:2: the line is neither"},
        {{"upload", "--profile", profile, "--operator", " "}, 64, "required=true: give --operator"},
    };
    dir.Write("leak.ini", "[ledger]\nwhere postgresql://anna:s3cretPW@127.0.0.1:1/line\n");
    for (const Case& c : cases) {
        o = RunCli(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("s3cretPW"), std::string::npos) << o.err;
    }
    dir.Write("fw.hex", ":00000001FF\n");
    o = RunCli({"upload", "--profile", profile, "--operator", "anna", "--json"});
    EXPECT_EQ(o.status, 65) << o.err;
    std::set<std::string> ended;  // each of the profile's fixtures ends, untouched
    for (const auto& e : JsonLines(o.out)) ended.insert(e.at("port").get<std::string>());
    EXPECT_EQ(ended, (std::set<std::string>{a.Path(), b.Path()})) << o.out;
    EXPECT_NE(o.err.find(profile + ": the firmware " + fw + " has changed"), std::string::npos) << o.err;
    EXPECT_EQ(a.FrameCount() + b.FrameCount(), frames);
    a.Stop();
    b.Stop();
}

}  // namespace
}  // namespace qdfu::test
