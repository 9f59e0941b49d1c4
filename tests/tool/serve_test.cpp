// z4817 serve run as a user runs it: the service in real time in one process, the other
// commands on its root as processes beside it, and a raw client that sends it what a broken or
// hostile program might.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/picture.h"
#include "tool/tool_fixture.h"

namespace {

using namespace z4817_tool_test;

// The messages on the service's socket as a client lays them out: a 40-byte head, then the
// payload. Written here from the layout, not taken from the tool, so a change of either side
// shows.
struct WireHead {
  uint32_t bytes, op;
  uint64_t tag, handle;
  uint32_t arg0, arg1, arg2;
  int32_t status;
};
static_assert(sizeof(WireHead) == 40);
enum : uint32_t {
  kHello = 1, kOpenFilter = 2, kCreatePin = 3, kProperty = 4, kMethod = 5, kReadStream = 6,
  kClose = 7, kBoardDrops = 8, kParameter = 10, kReply = 100, kRefused = 102,
};

// A raw connection to the service's socket.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }

  void Send(WireHead head, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(sizeof(head));
    std::memcpy(bytes.data(), &head, sizeof(head));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The next message; false when the service closed the connection.
  bool Receive(WireHead* head, std::string* payload) {
    if (!ReceiveAll(head, sizeof(*head))) return false;
    payload->assign(head->bytes, '\0');
    return ReceiveAll(payload->data(), head->bytes);
  }
  // Sends a request with `tag` and returns its answer.
  bool Ask(WireHead head, const std::vector<uint8_t>& payload, WireHead* reply,
           std::string* text) {
    Send(head, payload);
    return Receive(reply, text);
  }
  // A filter handle for channel 1 of board 0.
  uint64_t OpenChannel1() {
    std::u16string reference = u"z4817ev_chan1";
    std::vector<uint8_t> name(reference.size() * 2);
    std::memcpy(name.data(), reference.data(), name.size());
    WireHead reply{};
    std::string text;
    WireHead head{uint32_t(name.size()), kOpenFilter, 77, 0, 0, 0, 0, 0};
    if (!Ask(head, name, &reply, &text) || reply.op != kReply || reply.status != 0) return 0;
    return reply.handle;
  }

 private:
  bool ReceiveAll(void* into, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
      ssize_t got = ::recv(fd_, static_cast<char*>(into) + done, bytes - done, 0);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

class ServeTest : public ToolTest {
 protected:
  fs::path Socket() const { return root_ / "z4817.sock"; }

  // Starts `z4817 serve` in real time and waits until it answers on its socket.
  void StartService(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--http", "off"};  // the live view has tests of its own
    args.insert(args.end(), extra.begin(), extra.end());
    SpawnService(args);
    for (int i = 0; i < 400; i++) {
      if (RawClient(Socket()).Connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the service did not come up: " << Slurp(dir_ / "serve.err");
  }
};

// Y4M 4:2:2 frames of a capture.
std::vector<std::vector<uint8_t>> Y4mFrames(const fs::path& path, size_t frame_bytes) {
  std::string text = Slurp(path);
  std::vector<std::vector<uint8_t>> frames;
  size_t at = text.find('\n');
  if (at == std::string::npos) return frames;
  at++;
  while (at + 6 + frame_bytes <= text.size() && text.compare(at, 6, "FRAME\n") == 0) {
    frames.emplace_back(text.begin() + at + 6, text.begin() + at + 6 + frame_bytes);
    at += 6 + frame_bytes;
  }
  return frames;
}

// What a command prints and returns is the same whether its own machine or a service's answers.
TEST_F(ServeTest, ServedCommandsAnswerAsTheirOwnMachineWould) {
  const std::string backup = (dir_ / "eeprom.bin").string();
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"list-formats", "-c", "2"},
      {"ctrl", "-c", "1"},
      {"ctrl", "-c", "1", "--json"},
      {"ctrl", "-c", "1", "brightness=128"},  // refused, with the range
      {"standard"},
      {"version"},
      {"serial"},
      {"eeprom", "read", backup, "--key", "60413", "-y"},
      {"eeprom", "verify", backup, "--key", "60413"},
      {"eeprom", "verify", backup, "--key", "1"},  // refused by the driver
      {"registry", "deinterlace=1"},
      {"registry", "Deinterlace", "PreviewMode"},
  };
  std::vector<Result> own;
  for (const auto& command : commands) own.push_back(Run(command));
  StartService();
  for (size_t i = 0; i < commands.size(); i++) {
    SCOPED_TRACE(commands[i][0] + (commands[i].size() > 1 ? " " + commands[i].back() : ""));
    Result served = Run(commands[i]);
    EXPECT_EQ(served.code, own[i].code);
    EXPECT_EQ(served.out, own[i].out);
    EXPECT_EQ(served.err, own[i].err);
  }
  EXPECT_EQ(own[4].code, 1);  // the refused control is a failure both ways
  EXPECT_EQ(own[8].out, "read 8192 bytes; the EEPROM of board 0 matches " + backup + "\n");
  EXPECT_EQ(own[10].code, 1);
  EXPECT_EQ(own[12].out, "Deinterlace  = 1\nPreviewMode  = 0  (not set: 0)\n");
}

// A parameter set through the service is in the registry the next machine on the root reads,
// and the service answers only for the driver's own parameters.
TEST_F(ServeTest, RegistryChangesThroughTheServiceStayInTheRoot) {
  StartService();
  Result set = Run({"registry", "PALDefault=1"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "PALDefault   = 1\n");
  RawClient raw(Socket());
  WireHead reply{};
  std::string text;
  const std::string name = "ImagePath";
  ASSERT_TRUE(raw.Ask({uint32_t(name.size()), kParameter, 5, 0, 7, 0, 1, 0},
                      std::vector<uint8_t>(name.begin(), name.end()), &reply, &text));
  EXPECT_EQ(reply.op, kRefused);
  EXPECT_EQ(text, "the driver has no parameter 'ImagePath'");
  ASSERT_EQ(StopService(SIGTERM).code, 0);
  const std::string after = Run({"registry", "PALDefault"}).out;
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), "PALDefault   = 1\n") << after;
}

// One driver for every client: a control set by one command is what the next one reads, on
// the board it was set on only, and the socket is the owner's alone.
TEST_F(ServeTest, ClientsShareOneMachineAndTheSocketIsTheOwnersOnly) {
  StartService({"--boards", "2"});
  struct stat info {};
  ASSERT_EQ(::stat(Socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The service's machine has two boards; its clients need not say so.
  Result set = Run({"--board", "1", "ctrl", "-c", "1", "brightness=60"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(Run({"--board", "1", "ctrl", "-c", "1", "brightness"}).out,
            "channel 1:\n  brightness = 60    range -127..127  default 0\n");
  EXPECT_EQ(Run({"ctrl", "-c", "1", "brightness"}).out,
            "channel 1:\n  brightness = 0     range -127..127  default 0\n");
  EXPECT_NE(Run({"info"}).out.find("board 1: serial 20260002"), std::string::npos);
  Result none = Run({"--board", "2", "info"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, Line("there is no board 2: 2 boards on the bus (boards 0..1, see --boards)"));
}

std::vector<uint8_t> Picture(uint32_t number, int brightness) {
  sim::PictureInfo info{0, 3, number, {}};  // board 0, channel 1 (slot 3)
  info.controls.bright = brightness;
  sim::Planes planes = sim::RenderPicture(320, 240, info);
  std::vector<uint8_t> out = planes.y;
  out.insert(out.end(), planes.cb.begin(), planes.cb.end());
  out.insert(out.end(), planes.cr.begin(), planes.cr.end());
  return out;
}

// A control set from another process while a channel streams changes the stream itself: the
// frames after it are the board's picture at the new brightness, the ones before at the old,
// and the capture's end leaves the new value set.
TEST_F(ServeTest, BrightnessSetDuringACaptureShowsInTheNextFrames) {
  StartService();
  fs::path file = dir_ / "live.y4m";
  pid_t capture = Start({"capture", "-c", "1", "-s", "320x240", "-d", "3", "--no-progress",
                         "-o", file.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Result set = Run({"ctrl", "-c", "1", "brightness=60"});
  ASSERT_EQ(set.code, 0) << set.err;
  Result captured = Finish(capture);
  ASSERT_EQ(captured.code, 0) << captured.err;

  std::vector<std::vector<uint8_t>> frames = Y4mFrames(file, 320 * 240 * 2);
  ASSERT_GE(frames.size(), 60u);
  // Each frame is the board's picture at brightness 0 or 60; once 60, never 0 again.
  uint32_t next = 1;
  int switched_at = -1;
  for (size_t i = 0; i < frames.size(); i++) {
    int found = -1;
    for (uint32_t n = next; n < next + 16 && found < 0; n++) {
      if (switched_at < 0 && frames[i] == Picture(n, 0)) found = int(n);
      if (found < 0 && frames[i] == Picture(n, 60)) {
        found = int(n);
        if (switched_at < 0) switched_at = int(i);
      }
    }
    ASSERT_GE(found, 0) << "frame " << i << " is not the board's picture at brightness "
                        << (switched_at < 0 ? "0 or 60" : "60");
    next = uint32_t(found) + 1;
  }
  // The change came about a second in: well after the first frames, well before the last.
  EXPECT_GT(switched_at, 15);
  EXPECT_LT(switched_at, int(frames.size()) - 15);
  EXPECT_EQ(Run({"ctrl", "-c", "1", "brightness"}).out,
            "channel 1:\n  brightness = 60    range -127..127  default 0\n");
}

// The driver's sharing rules answer clients of the service as they would applications: a
// channel has one pin, its standard does not change while it has one, and another channel
// streams beside it.
TEST_F(ServeTest, DriverRefusesASecondPinOfAChannelAndAStandardChangeUnderIt) {
  StartService();
  fs::path first = dir_ / "first.y4m";
  pid_t capture = Start({"capture", "-c", "2", "-s", "320x240", "-d", "3", "--no-progress",
                         "-o", first.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  Result second = Run({"capture", "-c", "2", "-s", "320x240", "-d", "1", "--no-progress",
                       "-o", (dir_ / "second.y4m").string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, Line("channel 2 did not start streaming (0xC0000043)"));
  Result standard = Run({"standard", "-c", "2", "PAL"});
  EXPECT_EQ(standard.code, 1);
  EXPECT_EQ(standard.err,
            Line("channel 2: the standard cannot change while the channel is capturing"));
  Result beside = Run({"stats", "-c", "3", "-d", "1"});
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_NE(beside.out.find("channel 3:"), std::string::npos) << beside.out;

  Result captured = Finish(capture);
  ASSERT_EQ(captured.code, 0) << captured.err;
  EXPECT_NE(captured.out.find("channel 2: "), std::string::npos);
  EXPECT_NE(captured.out.find(", 0 dropped"), std::string::npos) << captured.out;
  // Once the pin is gone the channel is free again.
  EXPECT_EQ(Run({"standard", "-c", "2", "PAL"}).code, 0);
}

// A client killed while it streams leaves nothing held: the service closes its pin and filter,
// and the channel streams for the next client.
TEST_F(ServeTest, AClientKilledWhileStreamingLeavesItsChannelFree) {
  StartService();
  pid_t capture = Start({"capture", "-c", "4", "-s", "320x240", "-d", "10", "--no-progress",
                         "-o", (dir_ / "killed.y4m").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ::kill(capture, SIGKILL);
  waitpid(capture, nullptr, 0);
  Result next = Run({"stats", "-c", "4", "-d", "1"});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("channel 4:"), std::string::npos) << next.out;
  EXPECT_EQ(Run({"standard", "-c", "4", "PAL"}).code, 0);
  Result stopped = StopService(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find("pool"), std::string::npos) << stopped.err;
}

// SIGINT and SIGTERM take the service down cleanly: it says so, exits 0, leaves no socket and
// no lock, and the next command runs a machine of its own. A service that was killed leaves a
// socket that blocks nobody.
TEST_F(ServeTest, StopsCleanlyOnSignalsAndADeadServiceBlocksNobody) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    StartService();
    Result stopped = StopService(signal);
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find(signal == SIGINT ? "stopped by SIGINT\n" : "stopped by SIGTERM\n"),
              std::string::npos)
        << stopped.out;
    EXPECT_EQ(stopped.err.find("pool"), std::string::npos) << stopped.err;
    EXPECT_FALSE(fs::exists(Socket()));
    EXPECT_EQ(Run({"version"}).code, 0);
  }

  // A client streaming when the service stops ends with the frames it had, and says why.
  StartService();
  fs::path file = dir_ / "cut.y4m";
  pid_t capture = Start({"capture", "-c", "1", "-s", "320x240", "-d", "5", "--no-progress",
                         "-o", file.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Result stopped = StopService(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  Result cut = Finish(capture);
  EXPECT_EQ(cut.code, 1);
  // Whether the close meets a buffer on its way back or one being queued is the two processes'
  // timing; either way the capture says that the service closed the connection.
  EXPECT_TRUE(
      cut.err ==
          Line("channel 1: a buffer came back with 0xC0000120 (the service closed the connection)") ||
      cut.err == Line("channel 1: a buffer could not be queued (0xC000009D: the service closed "
                      "the connection)"))
      << cut.err;
  const size_t frames = Y4mFrames(file, 320 * 240 * 2).size();
  EXPECT_GE(frames, 10u);
  EXPECT_EQ(fs::file_size(file), Slurp(file).find('\n') + 1 + frames * (6 + 320 * 240 * 2));

  StartService();
  KillService();
  ASSERT_TRUE(fs::exists(Socket()));  // what a killed service leaves
  Result own = Run({"ctrl", "-c", "1", "brightness"});
  EXPECT_EQ(own.code, 0) << own.err;
  StartService();  // and the next service replaces it
  EXPECT_EQ(Run({"ctrl", "-c", "1", "brightness"}).out, own.out);
}

// A second service is refused with a line naming the first; a client's machine options belong
// to the service.
TEST_F(ServeTest, ASecondServiceIsRefusedNamingTheFirst) {
  StartService();
  Result refused = Run({"serve"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(root_.string() + " is in use by process " +
                             std::to_string(service_) + " (z4817 --root " + root_.string() +
                             " serve --http off)"),
            std::string::npos)
      << refused.err;
  Result faults = Run({"--sim-fault", "no-mode-ack", "info"});
  EXPECT_EQ(faults.code, 2);
  EXPECT_EQ(faults.err, Line("z4817 serve runs the machine on " + root_.string() +
                             ": give --sim-fault and --driver-image to it, not to its clients"));
}

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Every request is checked: a bad one is refused with its reason, changes nothing, and the
// service keeps serving (the same connection too, unless the stream itself is broken).
TEST_F(ServeTest, BadRequestsAreRefusedAndTheServiceKeepsServing) {
  StartService();
  struct Case {
    const char* what;
    WireHead head;                  // `handle` 1 is replaced by an open filter of channel 1
    std::vector<uint8_t> payload;
    const char* reason;             // the refusal's text
  };
  const std::vector<Case> cases = {
      {"unknown request", {0, 55, 1, 0, 0, 0, 0, 0}, {}, "unknown request 55"},
      {"property on a handle never opened", {24, kProperty, 2, 999, 24, 0, 0, 0}, Zeros(24),
       "handle 999 is not open"},
      {"property request shorter than KSPROPERTY", {8, kProperty, 3, 1, 8, 0, 0, 0}, Zeros(8),
       "a request record is 24 to 4096 bytes, not 8"},
      {"property request record too long", {5000, kProperty, 4, 1, 5000, 0, 0, 0}, Zeros(5000),
       "a request record is 24 to 4096 bytes, not 5000"},
      {"data flag neither 0 nor 1", {28, kProperty, 5, 1, 24, 4, 2, 0}, Zeros(28),
       "the data flag is 0 (no data) or 1"},
      {"data length without data", {24, kProperty, 6, 1, 24, 4, 0, 0}, Zeros(24),
       "the data flag is 0 (no data) or 1"},
      {"payload shorter than announced", {24, kProperty, 7, 1, 24, 4, 1, 0}, Zeros(24),
       "the message holds 24 bytes, not the request and data it announces"},
      {"method request shorter than KSMETHOD", {4, kMethod, 8, 1, 4, 0, 0, 0}, Zeros(4),
       "a request record is 24 to 4096 bytes, not 4"},
      {"no board 9", {2, kOpenFilter, 9, 0, 9, 0, 0, 0}, {'z', 0},
       "there is no board 9 (the machine has 1)"},
      {"reference of odd length", {3, kOpenFilter, 10, 0, 0, 0, 0, 0}, {'z', 0, 'x'},
       "a reference string is 1 to 256 UTF-16 characters"},
      {"empty reference", {0, kOpenFilter, 11, 0, 0, 0, 0, 0}, {},
       "a reference string is 1 to 256 UTF-16 characters"},
      {"pin on a handle never opened", {0, kCreatePin, 12, 42, 0, 0, 0, 0}, {},
       "handle 42 is not an open filter"},
      {"pin without a format", {16, kCreatePin, 13, 1, 0, 0, 0, 0}, Zeros(16),
       "a pin is created with a KSPIN_CONNECT and a KSDATAFORMAT"},
      {"read on a filter", {0, kReadStream, 14, 1, 136, 4096, 0, 0}, {},
       "handle 1 is not an open pin"},
      {"read on a handle never opened", {0, kReadStream, 15, 7, 136, 4096, 0, 0}, {},
       "handle 7 is not an open pin"},
      {"board counters of slot 4", {0, kBoardDrops, 16, 0, 0, 4, 0, 0}, {},
       "there is no slot 4 on board 0"},
      {"board counters of board 3", {0, kBoardDrops, 17, 0, 3, 0, 0, 0}, {},
       "there is no slot 0 on board 3"},
  };
  RawClient client(Socket());
  ASSERT_TRUE(client.Connected());
  const uint64_t filter = client.OpenChannel1();
  ASSERT_EQ(filter, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireHead reply{};
    std::string text;
    ASSERT_TRUE(client.Ask(c.head, c.payload, &reply, &text));
    EXPECT_EQ(reply.op, kRefused);
    EXPECT_EQ(reply.tag, c.head.tag);
    EXPECT_EQ(reply.status, int32_t(0xC000000D));  // STATUS_INVALID_PARAMETER
    EXPECT_EQ(text, c.reason);
    // The connection still serves.
    ASSERT_TRUE(client.Ask({0, kHello, 900, 0, 0, 0, 0, 0}, {}, &reply, &text));
    EXPECT_EQ(reply.op, kReply);
    EXPECT_EQ(reply.arg0, 1u);  // one board
  }

  // The framework's own answers are answers, not refusals.
  {
    std::u16string reference = u"no_such_filter";
    std::vector<uint8_t> name(reference.size() * 2);
    std::memcpy(name.data(), reference.data(), name.size());
    WireHead reply{};
    std::string text;
    ASSERT_TRUE(client.Ask({uint32_t(name.size()), kOpenFilter, 30, 0, 0, 0, 0, 0}, name,
                           &reply, &text));
    EXPECT_EQ(reply.op, kReply);
    EXPECT_EQ(reply.status, int32_t(0xC0000034));  // STATUS_OBJECT_NAME_NOT_FOUND
    ASSERT_TRUE(client.Ask({0, kClose, 31, 12345, 0, 0, 0, 0}, {}, &reply, &text));
    EXPECT_EQ(reply.op, kReply);
    EXPECT_EQ(reply.status, int32_t(0xC0000008));  // STATUS_INVALID_HANDLE
  }

  // A message over the limit breaks the stream: refused, and that connection is closed.
  {
    RawClient big(Socket());
    WireHead reply{};
    std::string text;
    ASSERT_TRUE(big.Ask({64u << 20, kProperty, 40, 0, 24, 0, 0, 0}, {}, &reply, &text));
    EXPECT_EQ(reply.op, kRefused);
    EXPECT_EQ(text, "a request of 67108864 bytes is over the limit of 1052672");
    EXPECT_FALSE(big.Receive(&reply, &text));
  }
  // A client that hangs up in the middle of a message leaves nothing behind.
  {
    RawClient cut(Socket());
    cut.Send({100, kProperty, 41, 0, 24, 0, 0, 0}, Zeros(10));
  }

  // Nothing changed, and every other client is served as before.
  Result controls = Run({"ctrl", "-c", "1"});
  EXPECT_EQ(controls.code, 0) << controls.err;
  EXPECT_NE(controls.out.find("brightness = 0 "), std::string::npos) << controls.out;
  EXPECT_EQ(Run({"standard", "-c", "1"}).out,
            "channel 1: NTSC (525 lines), sizes 640x480 640x240 320x240\n");
  Result stopped = StopService(SIGTERM);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
