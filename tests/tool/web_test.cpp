// The live view of z4817 serve as a page uses it, without a browser: an HTTP client against a
// real `z4817 serve --boards 2 --http 127.0.0.1:0` in real time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/tool_fixture.h"

namespace {

using namespace z4817_tool_test;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Luma of a JPEG, row by row; empty when it is not one.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Reads the header first to learn the size, sizes the buffer at one byte per pixel, then
// decompresses straight to 8-bit grey. A 320x240 frame gives 76800 bytes, row after row. On any
// failure `pixels` comes back empty, and that is the sign the other helpers test for.
Gray Decode(const std::string& jpeg) {
  Gray gray;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          jpeg.size(), &gray.width, &gray.height, &subsampling,
                          &colorspace) == 0) {
    // The cast makes the product be computed in size_t rather than int.
    gray.pixels.resize(size_t(gray.width) * gray.height);
    // The pitch equals the width because TJPF_GRAY writes one byte per pixel with no row padding.
    if (tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                      gray.pixels.data(), gray.width, 0, gray.height, TJPF_GRAY, 0) != 0) {
      // Width and height still hold the header's size here, so only the empty `pixels` marks the
      // failure, and BlackLevel then returns -1.
      gray.pixels.clear();
    }
  }
  // The handle is released on every path, whether the header or decode succeeded or not.
  tjDestroy(handle);
  return gray;
}

// The black level of a picture: the luma below which 2% of its pixels lie.
int BlackLevel(const Gray& gray) {
  // This is a copy because nth_element reorders its range, and the caller's picture must stay as
  // decoded.
  std::vector<uint8_t> sorted = gray.pixels;
  // -1 means there was no picture to measure. The tests assert a level of at least 0 before they
  // compare levels.
  if (sorted.empty()) return -1;
  // Only the element at index size/50 is placed where full sorting would put it. For 76800 pixels
  // that is index 1536, so 1536 pixels (2%) are no brighter. A few stray dark pixels therefore do
  // not set the level, the way the true minimum would.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 50, sorted.end());
  return sorted[sorted.size() / 50];
}

// Each test calls StartService (or SpawnService directly), then talks to the service only through
// `client_`, using the port and token read from the service's own output.
class WebTest : public ToolTest {
 protected:
  void TearDown() override {
    // The client is dropped before the base teardown, so no connection to the service is still
    // held while that teardown runs.
    client_.reset();
    ToolTest::TearDown();
  }

  // Starts the service with a live view on a free port and reads its address and token.
  void StartService(const std::vector<std::string>& extra = {}) {
    // Port 0 lets the service pick any free port. The real port is then learned from the line it
    // prints, so tests running side by side do not collide.
    std::vector<std::string> args = {"--boards", "2", "--http", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    SpawnService(args);
    const fs::path out = dir_ / "serve.out";
    // The two groups capture the port and the 32-hex-digit token that every POST must carry.
    const std::regex line("live view on http://127\\.0\\.0\\.1:([0-9]+)/  token ([0-9a-f]{32})\n");
    // 600 tries at 25 ms each give the service about 15 seconds to announce itself. The whole
    // output file is re-read each time because the line may not be written yet.
    for (int i = 0; i < 600; i++) {
      std::smatch match;
      const std::string text = Slurp(out);
      if (std::regex_search(text, match, line)) {
        port_ = std::stoi(match[1]);
        token_ = match[2];
        // The client exists only once the port is known. FAIL() below returns from this helper
        // alone, not from the test, so every test follows up with ASSERT_TRUE(client_).
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // A 10-second read timeout gives the service ample time to answer before a request counts
        // as having no answer.
        client_->set_read_timeout(10, 0);
        return;
      }
      std::this_thread::sleep_for(milliseconds(25));
    }
    FAIL() << "the live view did not come up: " << Slurp(out) << Slurp(dir_ / "serve.err");
  }

  // Returns null when no answer or a non-200 status came. A body that is not JSON parses to a
  // discarded value instead of throwing, so callers only need to check is_object or look up keys.
  Json State() {
    auto res = client_->Get("/api/state");
    if (!res || res->status != 200) return Json();
    return Json::parse(res->body, nullptr, false);
  }
  // A channel's part of the state; null when the state did not come (the service busy or gone).
  static Json ChannelOf(const Json& state, int board, int channel) {
    // Channels are numbered from 1 in the API but stored from 0 in the array. Board 0, channel 2
    // becomes "/boards/0/channels/1".
    const Json::json_pointer where("/boards/" + std::to_string(board) + "/channels/" +
                                   std::to_string(channel - 1));
    // contains() is checked first because at() with a missing pointer would throw. A null or
    // discarded state has no such path and yields null.
    return state.contains(where) ? state.at(where) : Json();
  }

  // A POST as the page sends it; the answer's status and body.
  std::pair<int, Json> Post(const std::string& path, const Json& body) {
    // The token header is sent on every POST, as the page does. Without it the service answers
    // 403, as the first test shows.
    auto res = client_->Post(path.c_str(), {{"X-Z4817-Token", token_}}, body.dump(),
                             "application/json");
    // -1 marks "no answer at all", which no HTTP status can be.
    if (!res) return {-1, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // The newest frame of a channel newer than `after` (waiting up to `limit` for it).
  struct Picture {
    // Stays -1 when no request got an answer.
    int status = -1;
    uint64_t number = 0;
    std::string jpeg;
  };
  // Polls while the service answers 204 ("nothing newer than `after`"), sleeping 20 ms between
  // tries until `limit` passes. Any other status is returned at once. After a 200, the frame
  // number from the X-Frame-Number header can be passed back as the next `after`. When the
  // deadline passes, the result carries status 204 and no picture. The do-while makes at least one
  // request even for a zero limit.
  Picture NextFrame(int board, int channel, uint64_t after, milliseconds limit = milliseconds(3000)) {
    Picture picture;
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string path = "/api/frame?board=" + std::to_string(board) +
                             "&channel=" + std::to_string(channel) +
                             "&after=" + std::to_string(after);
    do {
      auto res = client_->Get(path.c_str());
      if (!res) return picture;
      picture.status = res->status;
      if (res->status != 204) {
        if (res->status == 200) {
          picture.number = std::stoull(res->get_header_value("X-Frame-Number"));
          picture.jpeg = res->body;
        }
        return picture;
      }
      std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return picture;
  }

  // Holds the raw return of std::system run on a helper thread. It is read only after that thread
  // is joined.
  int capture_status_ = -1;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

// What a refused request must leave alone: each channel's settings and owner, and the
// captures folder.
Json Settled(const Json& state) {
  // One entry per channel, board by board, holding only what the tests treat as settings
  // (standard, owner, recording, stream shape, control values). Frame numbers and rates change on
  // their own while frames flow, so leaving them out makes before and after comparable.
  Json out = Json::array();
  for (const Json& board : state["boards"]) {
    for (const Json& channel : board["channels"]) {
      Json controls = Json::array();
      for (const Json& control : channel["controls"]) {
        // Only name and value are kept; the ranges are fixed and not expected to change.
        controls.push_back({control["name"], control["value"]});
      }
      out.push_back({board["board"], channel["channel"], channel["standard"], channel["owner"],
                     channel["recording"], channel["stream"]["format"],
                     channel["stream"]["width"], channel["stream"]["height"],
                     channel["stream"]["decimation"], controls});
    }
  }
  return out;
}

// Each case must come back with its own status and an error sentence. After all of them, the
// settings and the captures folder must be as they were before.
TEST_F(WebTest, BadRequestsAreRefusedWithTheirStatusAndChangeNothing) {
  StartService();
  ASSERT_TRUE(client_);
  // Frames flow and the page has something to show before anything is asked.
  ASSERT_EQ(NextFrame(0, 1, 0).status, 200);
  // Taken only after a frame has arrived, so the state already describes running channels.
  const Json before = State();
  ASSERT_TRUE(before.is_object());
  // Used for the Origin case that names the service's own host and port but over https.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // The same valid body is used unchanged in the token, Host and Origin cases. A 403 there can
  // therefore come only from the header under test; the final check sends this body with the token
  // and expects 200.
  const std::string good = Json{{"board", 0}, {"channel", 1}, {"name", "brightness"},
                                {"value", 60}}.dump();

  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    std::string body, type;
    int status;
  };
  // Adds the real token to whatever extra headers a case needs. Each case then differs from a
  // valid request only in the one thing it tests.
  auto token = [&](httplib::Headers extra = {}) {
    extra.emplace("X-Z4817-Token", token_);
    return extra;
  };
  auto control = [&](Json body) { return body.dump(); };
  // Raw JSON strings are used where nlohmann::json cannot express the input: a key given twice
  // cannot exist in a Json object, and the oversized integer is written out as text. The cases are
  // sent in order against one running service.
  const std::vector<Case> cases = {
      {"no token", "POST", "/api/control", {}, good, "application/json", 403},
      {"wrong token", "POST", "/api/control", {{"X-Z4817-Token", std::string(32, '0')}}, good,
       "application/json", 403},
      {"token of another length", "POST", "/api/control",
       {{"X-Z4817-Token", token_.substr(0, 31)}}, good, "application/json", 403},
      {"foreign Host", "POST", "/api/control", token({{"Host", "evil.example:" + std::to_string(port_)}}),
       good, "application/json", 403},
      {"foreign Host on a GET", "GET", "/api/state", {{"Host", "evil.example"}}, "", "", 403},
      {"Host with another port", "GET", "/api/state", {{"Host", "127.0.0.1:1"}}, "", "", 403},
      {"foreign Origin", "POST", "/api/control", token({{"Origin", "http://evil.example"}}), good,
       "application/json", 403},
      {"foreign Origin on a GET", "GET", "/api/state", {{"Origin", "http://evil.example"}}, "",
       "", 403},
      {"Origin over https", "POST", "/api/control", token({{"Origin", "https://" + host}}), good,
       "application/json", 403},
      {"not JSON", "POST", "/api/control", token(), "{brightness", "application/json", 400},
      {"JSON that is no object", "POST", "/api/control", token(), "[1,2]", "application/json",
       400},
      {"another content type", "POST", "/api/control", token(), good, "text/plain", 400},
      {"board as text", "POST", "/api/control", token(),
       control({{"board", "0"}, {"channel", 1}, {"name", "brightness"}, {"value", 60}}),
       "application/json", 400},
      {"value as text", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}, {"value", "60"}}),
       "application/json", 400},
      {"value not whole", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}, {"value", 6.5}}),
       "application/json", 400},
      {"value past 64 bits", "POST", "/api/control", token(),
       "{\"board\":0,\"channel\":1,\"name\":\"brightness\",\"value\":18446744073709551615}",
       "application/json", 400},
      {"a field given twice", "POST", "/api/control", token(),
       "{\"board\":0,\"channel\":1,\"name\":\"brightness\",\"value\":60,\"value\":70}",
       "application/json", 400},
      {"missing value", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}}), "application/json", 400},
      {"unknown field", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}, {"value", 60}, {"x", 1}}),
       "application/json", 400},
      {"unknown board", "POST", "/api/control", token(),
       control({{"board", 2}, {"channel", 1}, {"name", "brightness"}, {"value", 60}}),
       "application/json", 404},
      {"negative board", "POST", "/api/control", token(),
       control({{"board", -1}, {"channel", 1}, {"name", "brightness"}, {"value", 60}}),
       "application/json", 404},
      {"unknown channel", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 5}, {"name", "brightness"}, {"value", 60}}),
       "application/json", 404},
      {"channel 0", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 0}, {"name", "brightness"}, {"value", 60}}),
       "application/json", 404},
      {"unknown control", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "sharpness"}, {"value", 1}}),
       "application/json", 400},
      // Brightness runs from -127 to 127.
      {"brightness 128", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}, {"value", 128}}),
       "application/json", 400},
      {"brightness -128", "POST", "/api/control", token(),
       control({{"board", 0}, {"channel", 1}, {"name", "brightness"}, {"value", -128}}),
       "application/json", 400},
      {"unknown standard", "POST", "/api/standard", token(),
       control({{"board", 0}, {"channel", 1}, {"standard", "SECAM"}}), "application/json", 400},
      {"unknown format", "POST", "/api/stream", token(),
       control({{"board", 0}, {"channel", 1}, {"format", "H264"}, {"width", 640},
                {"height", 480}, {"decimation", 1}}),
       "application/json", 400},
      {"size the standard lacks", "POST", "/api/stream", token(),
       control({{"board", 0}, {"channel", 1}, {"format", "UYVY"}, {"width", 704},
                {"height", 576}, {"decimation", 1}}),
       "application/json", 400},
      {"decimation 4", "POST", "/api/stream", token(),
       control({{"board", 0}, {"channel", 1}, {"format", "UYVY"}, {"width", 640},
                {"height", 480}, {"decimation", 4}}),
       "application/json", 400},
      {"unknown record action", "POST", "/api/record", token(),
       control({{"board", 0}, {"channel", 1}, {"action", "pause"}}), "application/json", 400},
      {"record stop while not recording", "POST", "/api/record", token(),
       control({{"board", 0}, {"channel", 1}, {"action", "stop"}}), "application/json", 409},
      {"oversize body", "POST", "/api/control", token(),
       "{\"pad\":\"" + std::string(5000, 'x') + "\"}", "application/json", 413},
      {"frame of an unknown board", "GET", "/api/frame?board=7&channel=1", {}, "", "", 404},
      {"frame of channel 9", "GET", "/api/frame?board=0&channel=9", {}, "", "", 404},
      {"frame without a channel", "GET", "/api/frame?board=0", {}, "", "", 400},
      {"frame after text", "GET", "/api/frame?board=0&channel=1&after=x", {}, "", "", 400},
      {"unknown path", "GET", "/api/nothing", {}, "", "", 404},
      {"unknown POST path", "POST", "/api/eeprom", token(), "{}", "application/json", 404},
      {"path outside the page", "GET", "/../z4817.lock", {}, "", "", 404},
      {"GET of a POST path", "GET", "/api/control", {}, "", "", 405},
      {"DELETE of the state", "DELETE", "/api/state", {}, "", "", 405},
      {"PUT of a control", "PUT", "/api/control", token(), good, "application/json", 405},
  };
  // Any method not matched as GET, POST or PUT is sent as a DELETE.
  for (const Case& c : cases) {
    httplib::Result res =
        c.method == "GET"    ? client_->Get(c.path.c_str(), c.headers)
        : c.method == "POST" ? client_->Post(c.path.c_str(), c.headers, c.body, c.type.c_str())
        : c.method == "PUT"  ? client_->Put(c.path.c_str(), c.headers, c.body, c.type.c_str())
                             : client_->Delete(c.path.c_str(), c.headers);
    // A missing answer stops the test here, since there would be no status to compare.
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    // Every refusal says why in a sentence.
    Json body = Json::parse(res->body, nullptr, false);
    // More than 10 characters demands a sentence, not just a code or an empty string.
    EXPECT_TRUE(body.is_object() && body["error"].is_string() &&
                body["error"].get<std::string>().size() > 10)
        << c.what << ": " << res->body;
  }
  const Json after = State();
  // Equal arrays mean no refused request changed any channel's controls, standard, stream, owner
  // or recording.
  EXPECT_EQ(Settled(after), Settled(before));
  // The captures folder may exist but must hold nothing, since no refused snapshot or recording
  // may have written a file.
  EXPECT_FALSE(fs::exists(root_ / "captures") && !fs::is_empty(root_ / "captures"));
  // The same good request with the token goes through: the refusals were the checks' doing.
  EXPECT_EQ(Post("/api/control", Json::parse(good)), std::make_pair(200, Json{{"value", 60}}));
}

// Runs one service through frames, controls, standard, stream, snapshot and recording in order.
// Later checks rely on earlier changes, such as board 0 channel 2 being PAL by the time of the
// snapshot.
TEST_F(WebTest, ThePageSeesLiveFramesControlsStandardSnapshotsAndRecordings) {
  StartService();
  ASSERT_TRUE(client_);
  // Every channel of both boards delivers, and its frame numbers advance.
  for (int board = 0; board < 2; board++) {
    for (int channel = 1; channel <= 4; channel++) {
      Picture first = NextFrame(board, channel, 0);
      ASSERT_EQ(first.status, 200) << board << "/" << channel;
      // Waiting past the first frame's number shows the channel keeps producing new frames, not
      // the same one again.
      Picture second = NextFrame(board, channel, first.number);
      ASSERT_EQ(second.status, 200);
      EXPECT_GT(second.number, first.number);
      // Not newer than the newest: nothing, at once.
      auto same = client_->Get(("/api/frame?board=" + std::to_string(board) + "&channel=" +
                                std::to_string(channel) + "&after=" +
                                std::to_string(second.number + 1000000)).c_str());
      // A direct GET is used here rather than NextFrame, which would keep polling the 204 for
      // three seconds. An `after` a million frames ahead must be answered with 204 at once.
      ASSERT_TRUE(same);
      EXPECT_EQ(same->status, 204);
    }
  }
  // A page that looks again after a pause gets no picture from before the pause.
  std::this_thread::sleep_for(milliseconds(600));
  // The channel's newest frame number after the pause. A fresh request with after=0 must return
  // that frame or a later one, never one buffered from before the pause.
  const uint64_t newest = ChannelOf(State(), 0, 1)["frame"];
  Picture later = NextFrame(0, 1, 0);
  ASSERT_EQ(later.status, 200);
  EXPECT_GE(later.number, newest);

  Json state = State();
  Json ch1 = ChannelOf(state, 0, 1);
  // "view" is the owner when only the live view uses the channel.
  EXPECT_EQ(ch1["owner"], "view");
  EXPECT_EQ(ch1["label"], "z4817ev_chan1");
  EXPECT_EQ(ch1["standard"], "NTSC");
  // Measured in real time on a machine that may be busy: frames come, never faster than NTSC's
  // 29.97 a second (with room for the jitter of a one-second window).
  EXPECT_GT(ch1["rate"].get<double>(), 0.0);
  // 32 leaves room above 29.97 for a one-second measuring window that catches an extra frame.
  EXPECT_LT(ch1["rate"].get<double>(), 32.0);
  // The test relies on brightness being the first control listed for the channel.
  Json brightness = ch1["controls"][0];
  EXPECT_EQ(brightness["name"], "brightness");
  EXPECT_EQ(brightness["min"], -127);
  EXPECT_EQ(brightness["max"], 127);
  EXPECT_EQ(brightness["default"], 0);

  // Brightness up raises the black level of the frames that follow.
  Picture dark = NextFrame(0, 1, 0);
  ASSERT_EQ(dark.status, 200);
  // The baseline before the change. A level of -1 would mean the frame did not decode.
  const int dark_level = BlackLevel(Decode(dark.jpeg));
  ASSERT_GE(dark_level, 0);
  EXPECT_EQ(Post("/api/control", {{"board", 0}, {"channel", 1}, {"name", "brightness"},
                                  {"value", 100}}),
            std::make_pair(200, Json{{"value", 100}}));
  // Frames already in flight may predate the change, so up to 30 newer frames are examined. The
  // loop stops as soon as one is 40 levels brighter; with a dark level of 16 that is 56 or more.
  int bright_level = -1;
  uint64_t after = dark.number;
  for (int i = 0; i < 30 && bright_level < dark_level + 40; i++) {
    Picture next = NextFrame(0, 1, after);
    ASSERT_EQ(next.status, 200);
    after = next.number;
    bright_level = BlackLevel(Decode(next.jpeg));
  }
  EXPECT_GE(bright_level, dark_level + 40) << "black level " << dark_level << " stayed";
  EXPECT_EQ(ChannelOf(State(), 0, 1)["controls"][0]["value"], 100);

  // PAL: the view's pin comes back at PAL's smallest size (352x288 against NTSC's 320x240).
  Picture ntsc = NextFrame(0, 2, 0);
  // Channel 2 is still NTSC here, so the view's frames are 320x240.
  Gray ntsc_picture = Decode(ntsc.jpeg);
  EXPECT_EQ(ntsc_picture.width, 320);
  EXPECT_EQ(ntsc_picture.height, 240);
  EXPECT_EQ(Post("/api/standard", {{"board", 0}, {"channel", 2}, {"standard", "PAL"}}),
            std::make_pair(200, Json{{"standard", "PAL"}}));
  // Asking for a frame after the last NTSC one forces a frame taken since the switch.
  Picture pal = NextFrame(0, 2, ntsc.number);
  ASSERT_EQ(pal.status, 200);
  Gray pal_picture = Decode(pal.jpeg);
  EXPECT_EQ(pal_picture.width, 352);
  EXPECT_EQ(pal_picture.height, 288);
  Json ch2 = ChannelOf(State(), 0, 2);
  EXPECT_EQ(ch2["standard"], "PAL");
  EXPECT_EQ(ch2["stream"]["width"], 352);
  // PAL runs at 25 frames a second.
  EXPECT_EQ(ch2["stream"]["rate"], 25.0);

  // Another format and size at half the rate.
  auto [code, stream] = Post("/api/stream", {{"board", 1}, {"channel", 3}, {"format", "Y800"},
                                             {"width", 640}, {"height", 480}, {"decimation", 2}});
  // The answer's body is printed on failure so the service's reason for a refusal shows.
  EXPECT_EQ(code, 200) << stream.dump();
  EXPECT_EQ(stream["format"], "Y800");
  EXPECT_EQ(stream["width"], 640);
  EXPECT_EQ(stream["decimation"], 2);
  // Decimation 2 halves NTSC's 29.97 frames a second to about 14.99.
  EXPECT_NEAR(stream["rate"].get<double>(), 14.99, 0.01);
  Picture grey = NextFrame(1, 3, 0);
  ASSERT_EQ(grey.status, 200);
  // The page's frame follows the new stream size, 640 wide, not the view's 320.
  EXPECT_EQ(Decode(grey.jpeg).width, 640);

  // A snapshot lands in the root's captures folder as a JPEG of the channel's size.
  auto [snap_code, snap] = Post("/api/snapshot", {{"board", 0}, {"channel", 2}});
  // The service answers with the file's path relative to the root.
  ASSERT_EQ(snap_code, 200) << snap.dump();
  const std::string snap_file = snap["file"];
  // rfind with start position 0 only matches at the beginning, so this tests that the path starts
  // with "captures/".
  EXPECT_EQ(snap_file.rfind("captures/", 0), 0u);
  EXPECT_EQ(snap_file.substr(snap_file.size() - 4), ".jpg");
  Gray saved = Decode(Slurp(root_ / snap_file));
  // 352x288 because board 0 channel 2 was switched to PAL earlier in this test.
  EXPECT_EQ(saved.width, 352);
  EXPECT_EQ(saved.height, 288);

  // A recording of about a second, as Matroska.
  auto [start_code, started] = Post("/api/record", {{"board", 1}, {"channel", 1}, {"action", "start"}});
  // While recording, the channel's "recording" field holds the same file name the start returned.
  ASSERT_EQ(start_code, 200) << started.dump();
  EXPECT_EQ(ChannelOf(State(), 1, 1)["recording"], started["file"]);
  // A second start on a channel that is already recording is a conflict, 409, not a new file.
  EXPECT_EQ(Post("/api/record", {{"board", 1}, {"channel", 1}, {"action", "start"}}).first, 409);
  std::this_thread::sleep_for(milliseconds(1000));
  auto [stop_code, stopped] = Post("/api/record", {{"board", 1}, {"channel", 1}, {"action", "stop"}});
  ASSERT_EQ(stop_code, 200);
  EXPECT_EQ(stopped["file"], started["file"]);
  const std::string recording = stopped["file"];
  EXPECT_EQ(recording.substr(recording.size() - 4), ".mkv");
  // An empty string marks a channel with no recording running.
  EXPECT_EQ(ChannelOf(State(), 1, 1)["recording"], "");
  // The contents are checked only where ffprobe is available; the rest of the test runs either
  // way.
  if (HaveFfprobe()) {
    const std::string probe = Probe(root_ / recording);
    // Board 1 channel 1 kept NTSC and the view's 320x240 size throughout.
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    const size_t at = probe.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << probe;
    // The 15 skips the characters of "nb_read_frames=" to reach the count. About a second at 29.97
    // frames should give roughly 30, and 15 leaves room for a busy machine.
    EXPECT_GE(std::atoi(probe.c_str() + at + 15), 15) << probe;
  }

  // Stopped while the page watches: down cleanly, the driver's pool all given back.
  Result down = StopService(SIGTERM);
  // A code of 0 and the printed reason show the service handled SIGTERM as an orderly stop, even
  // with the page still connected.
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_NE(down.out.find("stopped by SIGTERM"), std::string::npos);
  // "left pool" on stderr would mean buffers were still out when the service ended.
  EXPECT_EQ(down.err.find("left pool"), std::string::npos) << down.err;
}

// A capture through the service's socket takes the channel over; the page keeps showing the
// channel (the capture's frames), and the view takes the channel back after it.
TEST_F(WebTest, ACaptureOnAViewedChannelSucceedsAndThePageKeepsShowingIt) {
  StartService();
  ASSERT_TRUE(client_);
  // The frame number from before the capture starts; frames seen later must be numbered above it.
  Picture first = NextFrame(0, 2, 0);
  ASSERT_EQ(first.status, 200);
  const fs::path file = dir_ / "x.mkv";
  // Output goes to files in the test's folder, so a failing capture's stderr can be shown in the
  // message below.
  const std::string command = Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                              " capture -c 2 -d 2 -s 640x480 -o " + Quote(file.string()) +
                              " --no-progress >" + Quote((dir_ / "cap.out").string()) + " 2>" +
                              Quote((dir_ / "cap.err").string());
  // std::system blocks until the capture ends, so it runs on a thread while this one watches the
  // page's view of the channel.
  std::thread capture([&] { capture_status_ = std::system(command.c_str()); });
  // While it runs: the channel is the client's, and its frames (640x480) are what the page gets.
  bool seen_client = false, seen_client_frame = false;
  uint64_t after = first.number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  // Stops after 6 seconds, or once both the client's ownership and one of its frames have been
  // seen.
  while (std::chrono::steady_clock::now() < until && !(seen_client && seen_client_frame)) {
    Json ch = ChannelOf(State(), 0, 2);
    if (ch["owner"] == "client") {
      seen_client = true;
      // The shorter 500 ms limit lets the loop go back to reading the state, rather than sitting
      // in one poll for 3 seconds.
      Picture p = NextFrame(0, 2, after, milliseconds(500));
      if (p.status == 200) {
        EXPECT_GT(p.number, after);
        after = p.number;
        // A width of 640 marks a frame of the capture's stream, since the view's own frames are
        // 320 wide.
        seen_client_frame = Decode(p.jpeg).width == 640;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Joined before capture_status_ is read, so the thread's write is complete.
  capture.join();
  EXPECT_TRUE(seen_client);
  EXPECT_TRUE(seen_client_frame);
  // WEXITSTATUS takes the tool's exit code out of std::system's wait status.
  EXPECT_EQ(WEXITSTATUS(capture_status_), 0) << Slurp(dir_ / "cap.err");
  if (HaveFfprobe()) {
    const std::string probe = Probe(file);
    EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
  }
  // The standard cannot change while the client holds the channel; once it is done, the view
  // has the channel back and its frames go on numbering upwards.
  Json ch = ChannelOf(State(), 0, 2);
  // Gives the view up to 40 tries, 50 ms apart (two seconds), to take the channel back after the
  // capture ends.
  for (int i = 0; i < 40 && ch["owner"] != "view"; i++) {
    std::this_thread::sleep_for(milliseconds(50));
    ch = ChannelOf(State(), 0, 2);
  }
  EXPECT_EQ(ch["owner"], "view");
  Picture back = NextFrame(0, 2, after);
  ASSERT_EQ(back.status, 200);
  // Numbers keep rising across the handover, so the page never sees the count go back.
  EXPECT_GT(back.number, after);
  // 320 is the view's own NTSC width again, not the capture's 640.
  EXPECT_EQ(Decode(back.jpeg).width, 320);

  // `z4817 standard` on a channel only the view holds: the view steps aside, the standard
  // changes, and the page shows the channel at PAL's smallest size.
  Result standard = Run({"standard", "-c", "4", "PAL"});
  EXPECT_EQ(standard.code, 0) << standard.err;
  // The exact line names the new standard and the sizes it offers; 352x288 is the smallest, which
  // the view then uses.
  EXPECT_EQ(standard.out, "channel 4: PAL (625 lines), sizes 704x576 704x288 352x288\n");
  Picture pal = NextFrame(0, 4, 0);
  ASSERT_EQ(pal.status, 200);
  // With after=0 this may be any newest frame, and it must already be at PAL's width.
  EXPECT_EQ(Decode(pal.jpeg).width, 352);
  EXPECT_EQ(ChannelOf(State(), 0, 4)["owner"], "view");

  // `z4817 ctrl` in another terminal changes the live picture.
  Picture dark = NextFrame(0, 1, 0);
  ASSERT_EQ(dark.status, 200);
  const int dark_level = BlackLevel(Decode(dark.jpeg));
  // The control is changed through the tool, not through the page. The same brightness check as in
  // the previous test then applies.
  Result ctrl = Run({"ctrl", "-c", "1", "brightness=100"});
  EXPECT_EQ(ctrl.code, 0) << ctrl.err;
  int bright_level = -1;
  uint64_t seen = dark.number;
  for (int i = 0; i < 30 && bright_level < dark_level + 40; i++) {
    Picture next = NextFrame(0, 1, seen);
    ASSERT_EQ(next.status, 200);
    seen = next.number;
    bright_level = BlackLevel(Decode(next.jpeg));
  }
  EXPECT_GE(bright_level, dark_level + 40);
  // The state reports the value set from the command line, as it did for one set from the page.
  EXPECT_EQ(ChannelOf(State(), 0, 1)["controls"][0]["value"], 100);
}

// While the stats client holds channel 3, both a standard change and a stream change must be
// refused with 409, leaving the channel on NTSC.
TEST_F(WebTest, AStandardChangeIsRefusedWhileAClientHoldsTheChannel) {
  StartService();
  ASSERT_TRUE(client_);
  const std::string command = Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                              " stats -c 3 -d 3 >/dev/null 2>&1";
  // On a thread for the same reason as the capture above: std::system blocks until stats ends.
  std::thread stats([&] { capture_status_ = std::system(command.c_str()); });
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!refused && std::chrono::steady_clock::now() < until) {
    // The POSTs are sent only once the state shows the client as owner, so the 409 is due to
    // ownership and not to timing.
    if (ChannelOf(State(), 0, 3)["owner"] == "client") {
      auto [code, body] = Post("/api/standard", {{"board", 0}, {"channel", 3}, {"standard", "PAL"}});
      EXPECT_EQ(code, 409) << body.dump();
      auto [stream_code, stream] = Post("/api/stream", {{"board", 0}, {"channel", 3},
                                                        {"format", "UYVY"}, {"width", 640},
                                                        {"height", 480}, {"decimation", 1}});
      EXPECT_EQ(stream_code, 409) << stream.dump();
      // Set after the first refusal, which ends the loop; each refusal is tried once.
      refused = true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  stats.join();
  // 0 from std::system means the stats run ended normally with exit code 0.
  EXPECT_EQ(capture_status_, 0);
  EXPECT_TRUE(refused);
  // The refused change left the standard as it was.
  EXPECT_EQ(ChannelOf(State(), 0, 3)["standard"], "NTSC");
}

TEST_F(WebTest, AnUnpluggedBoardShowsAMessageAndNoPicture) {
  // The service is started with a simulated fault that unplugs the boards.
  StartService({"--sim-fault", "unplug-after=1"});
  ASSERT_TRUE(client_);
  // The boards drop off the bus a second after the start.
  Json boards;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 100 ms, for up to 5 seconds, until both boards show as absent.
  do {
    std::this_thread::sleep_for(milliseconds(100));
    boards = State()["boards"];
  } while ((boards[0]["present"] == true || boards[1]["present"] == true) &&
           std::chrono::steady_clock::now() < until);
  for (int board = 0; board < 2; board++) {
    const std::string message = "board " + std::to_string(board) + " was unplugged";
    EXPECT_EQ(boards[board]["present"], false);
    EXPECT_EQ(boards[board]["message"], message);
    // No picture: neither a frozen one nor one that arrived before.
    for (int channel = 1; channel <= 4; channel++) {
      // A rate of 0 shows frames have stopped, not merely slowed.
      EXPECT_EQ(boards[board]["channels"][channel - 1]["rate"], 0.0);
      auto gone = client_->Get(("/api/frame?board=" + std::to_string(board) + "&channel=" +
                                std::to_string(channel) + "&after=0").c_str());
      ASSERT_TRUE(gone);
      // 503 rather than an old frame, with after=0, shows nothing captured before the unplug is
      // still served.
      EXPECT_EQ(gone->status, 503);
      EXPECT_NE(gone->body.find(message), std::string::npos) << gone->body;
    }
    // Controls on an absent board are refused with the same 503.
    EXPECT_EQ(Post("/api/control", {{"board", board}, {"channel", 1}, {"name", "brightness"},
                                    {"value", 1}}).first,
              503);
  }
  // Stopped with the boards gone: down cleanly all the same.
  Result down = StopService(SIGINT);
  EXPECT_EQ(down.code, 0) << down.err;
  // The pool is given back in full even though the boards vanished with buffers in use.
  EXPECT_EQ(down.err.find("left pool"), std::string::npos) << down.err;
}

TEST_F(WebTest, HttpAddressesAreChecked) {
  for (const std::string value : {"8417", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:-1",
                                  "example.com:80", "127.0.0.1:80x", ":8417", ""}) {
    // The bad value is refused without a service being started.
    Result r = Run({"serve", "--http", value});
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_EQ(r.err, Line("--http wants ADDR:PORT (e.g. 127.0.0.1:8417) or off, not '" + value +
                          "'"));
  }
  Result any = Run({"serve", "--http", "0.0.0.0:8417"});
  EXPECT_EQ(any.code, 2);
  EXPECT_EQ(any.err, Line("--http wants the address the browser will use, not 0.0.0.0"));
}

TEST_F(WebTest, JsonStartLineNamesTheAddressAndToken) {
  SpawnService({"--json", "--http", "localhost:0"}, /*quiet=*/true);
  const fs::path out = dir_ / "serve.out";
  Json start;
  // Until the whole output parses, it yields a discarded value and the loop waits again. 400 tries
  // at 25 ms give about 10 seconds.
  for (int i = 0; i < 400 && !start.is_object(); i++) {
    std::this_thread::sleep_for(milliseconds(25));
    start = Json::parse(Slurp(out), nullptr, false);
  }
  ASSERT_TRUE(start.is_object()) << Slurp(out);
  EXPECT_TRUE(std::regex_match(start["http"].get<std::string>(),
                               std::regex("http://127\\.0\\.0\\.1:[0-9]+/")));
  EXPECT_TRUE(std::regex_match(start["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
}

}  // namespace
