// The z4817 tool run as a user runs it, for the tool's tests: a subprocess with arguments, in
// virtual time, on a fresh system root in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace z4817_tool_test {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Bytes(const fs::path& path) {
  std::string text = Slurp(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool HaveFfprobe() { return std::system("command -v ffprobe >/dev/null 2>&1") == 0; }

// What a shell command writes to standard output.
inline std::string Shell(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[65536];
  while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) text.append(chunk, n);
  pclose(pipe);
  return text;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/z4817-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
  }
  void TearDown() override {
    // A service must still be up when its test ends: one that went down by itself (a bug check,
    // a sanitizer's report) fails the test with what it said.
    if (service_ > 0) {
      int status = 0;
      if (waitpid(service_, &status, WNOHANG) == service_) {
        service_ = -1;
        ADD_FAILURE() << "the service ended by itself ("
                      << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "): " << Slurp(dir_ / "serve.err");
      }
    }
    KillService();
    std::error_code code;
    fs::remove_all(dir_, code);
  }

  // Runs the tool with --root and --virtual-time added; stdin is empty.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string command = environment_ + Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                          " --virtual-time";
    for (const std::string& arg : args) command += " " + Quote(arg);
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in) << input;
    command += " <" + Quote(in.string()) + " >" + Quote(out.string()) + " 2>" +
               Quote(err.string());
    int status = std::system(command.c_str());
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(out);
    result.err = Slurp(err);
    // The first run of a root announces that it set the root up; that line is not the
    // command's own.
    std::string setup = "z4817: set up " + root_.string() + " with the simulated board's firmware\n";
    if (result.err.rfind(setup, 0) == 0) result.err.erase(0, setup.size());
    return result;
  }

  // Runs the tool as Run does with its standard output piped into `consumer` (a shell command
  // whose own output is `out`); `code` is the tool's exit code.
  Result RunPiped(const std::vector<std::string>& args, const std::string& consumer) {
    std::string command = environment_ + Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                          " --virtual-time";
    for (const std::string& arg : args) command += " " + Quote(arg);
    fs::path out = dir_ / "stdout", err = dir_ / "stderr", code = dir_ / "code";
    command = "{ " + command + " </dev/null 2>" + Quote(err.string()) + "; echo $? >" +
              Quote(code.string()) + "; } | " + consumer + " >" + Quote(out.string()) +
              " 2>&1";
    std::system(command.c_str());
    Result result;
    result.code = std::atoi(Slurp(code).c_str());
    result.out = Slurp(out);
    result.err = Slurp(err);
    return result;
  }

  // Starts the tool (with --root and --virtual-time) as a child whose output goes to files;
  // `limit_file_bytes` caps the size of any file it writes, as a full disk would.
  pid_t Start(const std::vector<std::string>& args, rlim_t limit_file_bytes = RLIM_INFINITY) {
    std::vector<std::string> all = {Z4817_TOOL, "--root", root_.string(), "--virtual-time"};
    all.insert(all.end(), args.begin(), args.end());
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
      struct rlimit limit = {limit_file_bytes, limit_file_bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      std::vector<char*> argv;
      for (std::string& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(Z4817_TOOL, argv.data());
      _exit(127);
    }
    return pid;
  }
  Result Finish(pid_t pid) {
    int status = 0;
    Result result;
    if (waitpid(pid, &status, 0) != pid) return result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(dir_ / "stdout");
    result.err = Slurp(dir_ / "stderr");
    return result;
  }

  // ffprobe's view of the first video stream: "key=value" lines.
  std::string Probe(const fs::path& file, const std::string& extra = "",
                    const std::string& entries =
                        "width,height,pix_fmt,r_frame_rate,nb_read_frames") {
    return Shell("ffprobe -v error " + extra +
                 " -count_frames -select_streams v:0 -show_entries "
                 "stream=" + entries + " -of default=noprint_wrappers=1 " +
                 Quote(file.string()) + " 2>&1");
  }

  // Each frame's presentation time in seconds, in order.
  static std::vector<double> FrameTimes(const fs::path& file) {
    std::vector<double> times;
    std::istringstream lines(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                   "frame=pts_time -of csv=p=0 " + Quote(file.string())));
    std::string line;
    while (std::getline(lines, line)) times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
  }

  // Starts `z4817 --root ROOT serve ARGS` in real time beside the test, its output in
  // serve.out and serve.err (stderr to /dev/null when `quiet`). It does not outlive the test
  // run, even one cut short.
  void SpawnService(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> all = {Z4817_TOOL, "--root", root_.string(), "serve"};
    all.insert(all.end(), args.begin(), args.end());
    const fs::path out = dir_ / "serve.out";
    const fs::path err = quiet ? fs::path("/dev/null") : dir_ / "serve.err";
    service_ = fork();
    if (service_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
      std::vector<char*> argv;
      for (std::string& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(Z4817_TOOL, argv.data());
      _exit(127);
    }
  }
  // Stops the service with `signal` and returns how it ended.
  Result StopService(int signal) {
    Result result;
    ::kill(service_, signal);
    int status = 0;
    if (waitpid(service_, &status, 0) != service_) return result;
    service_ = -1;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(dir_ / "serve.out");
    result.err = Slurp(dir_ / "serve.err");
    return result;
  }
  void KillService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGKILL);
    waitpid(service_, nullptr, 0);
    service_ = -1;
  }

  fs::path dir_;
  fs::path root_;
  // Set before the tool's command ("NAME=VALUE "), e.g. a schedule pin.
  std::string environment_;
  pid_t service_ = -1;  // a service started by SpawnService
};

// A message of the tool as it appears on stderr.
inline std::string Line(const std::string& text) { return "z4817: " + text + "\n"; }

}  // namespace z4817_tool_test
