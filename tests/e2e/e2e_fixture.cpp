/*
 * Starts programs with their output sent to files, polls them until they end, and talks to servers
 * over plain blocking sockets. Spawn prepares arguments, environment and descriptors, ChildProcess
 * owns the resulting pid and collects its exit status, and RunProcess and ServerProcess are built
 * on ChildProcess. A typical test draws a port with FreePort, writes it into the configuration,
 * and calls Start, which polls PortAnswers until the server listens. Launch or Start must come
 * before Process(), because the optional child is empty until then. Output, error text and logs
 * are read back from files in the server's temporary folder, so they can be read while it runs or
 * after it ended.
 */
#include "e2e/e2e_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/utf16.h"

extern char** environ;

namespace qm::e2e {

namespace fs = std::filesystem;

namespace {

// Pause between two looks at a child or port, so Wait and Start notice a change about 20 ms late
// at worst.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Starts from the test's own variables and then applies Env, so an entry in Env wins over an
// inherited one. The map keeps one entry per name.
std::vector<std::string> BuildEnvironment(const Environment& Env) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first '=' only, since a value may contain more: "A=b=c" becomes name A with
    // value "b=c".
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) {
      merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : Env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) {
    result.push_back(name + "=" + value);
  }
  return result;
}

pid_t Spawn(const std::string& Program, const std::vector<std::string>& Args,
            const Environment& Env, const std::string& OutFile, const std::string& ErrFile) {
  std::vector<std::string> words = {Program};
  words.insert(words.end(), Args.begin(), Args.end());
  // The pointers lead into the strings of words, so words must not change or go away before
  // posix_spawn has returned. The same holds for envp and env_words.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_words = BuildEnvironment(Env);
  std::vector<char*> envp;
  for (std::string& word : env_words) {
    envp.push_back(word.data());
  }
  envp.push_back(nullptr);

  // The child carries out these opens before Program starts. O_TRUNC empties the files at each
  // start, so a second launch with the same names loses the output of the first.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The test runner may block signals; the child must see SIGTERM and SIGINT as usual.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag posix_spawn ignores the signal mask set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Program is used as a path, without a search through PATH. The error comes back as the return
  // value and not in errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, Program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + Program + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

// --- files and ports ---

void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream file(Path, std::ios::binary | std::ios::trunc);
  file << Text;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The overload with an error code returns false on failure instead of throwing.
bool FileExists(const std::string& Path) {
  std::error_code ec;
  return fs::exists(Path, ec);
}

namespace {

// The kernel's range of ports for the local end of outgoing connections.
std::pair<int, int> EphemeralPorts() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  // These values stay in place when the file cannot be opened.
  int low = 32768;
  int high = 60999;
  file >> low >> high;
  return {low, high};
}

// Whether Port can be bound on every address right now (a listener on 0.0.0.0 needs that).
bool Bindable(int Port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  // Only a probe: close gives the port back, so the answer holds for this moment and another
  // process may take the port afterwards.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return bound;
}

}  // namespace

// Drawn below the ephemeral range: a port from that range can become the local end of any
// outgoing connection (the suite opens many, also in the tests running beside this one), and a
// server started on it a moment later could not listen. A port is handed out once per process.
int FreePort() {
  static std::mutex mutex;
  static std::set<int> handed_out;
  static std::mt19937 random(std::random_device{}());
  // Guards the set and the generator, so tests may call this from several threads.
  const std::lock_guard<std::mutex> lock(mutex);
  const int first = 10000;
  // With a range that starts at 32768 the draw is from 10000 to 32767. When the range starts very
  // low, the upper end stays at 11000, so the distribution still gets valid bounds.
  const int last = std::max(first + 1000, EphemeralPorts().first - 1);
  std::uniform_int_distribution<int> draw(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = draw(random);
    // The set covers the time between this probe and the server's own bind, when the port still
    // looks free to a second caller.
    if (!handed_out.contains(port) && Bindable(port)) {
      handed_out.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

// Connects and closes without sending anything, so each successful probe shows up at the server as
// one short connection.
bool PortAnswers(int Port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// --- processes ---

ChildProcess::ChildProcess(const std::string& Program, const std::vector<std::string>& Args,
                           const Environment& Env, const std::string& OutFile,
                           const std::string& ErrFile)
    : FPid(Spawn(Program, Args, Env, OutFile, ErrFile)) {}

// SIGKILL cannot be caught or ignored, and the Wait after it collects the status so that no zombie
// is left behind.
ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(FPid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

// Also collects the exit status: waitpid gives it out just once, so FDone and FStatus keep it for
// later calls. With WNOHANG the call returns 0 at once while the child lives.
bool ChildProcess::Running() {
  if (FDone) {
    return false;
  }
  const pid_t rc = waitpid(FPid, &FStatus, WNOHANG);
  if (rc == FPid || (rc < 0 && errno == ECHILD)) {
    FDone = true;
  }
  return !FDone;
}

// Asks Running first because the kernel may give a collected pid to another process, which would
// then get the signal.
void ChildProcess::Signal(int Number) {
  if (Running()) {
    kill(FPid, Number);
  }
}

// Looks at the child at least once even with a zero Timeout. Running out of time does not end the
// child; that is left to the caller or the destructor.
std::optional<int> ChildProcess::Wait(std::chrono::seconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
  }
  if (!FDone || !WIFEXITED(FStatus)) {
    return std::nullopt;
  }
  return WEXITSTATUS(FStatus);
}

ProcessResult RunProcess(const std::string& Program, const std::vector<std::string>& Args,
                         const Environment& Env, std::chrono::seconds Timeout) {
  TempDir dir;
  const std::string out = dir.File("out");
  const std::string err = dir.File("err");
  ProcessResult result;
  {
    // The inner block destroys the child before the files are read, so one that timed out is
    // killed first and writes nothing more.
    ChildProcess child(Program, Args, Env, out, err);
    std::optional<int> code = child.Wait(Timeout);
    // Has to be asked before the block ends, while a child that outlasted Timeout is still alive.
    result.TimedOut = child.Running();
    if (code) {
      result.ExitCode = *code;
    }
  }
  result.Out = ReadFile(out);
  result.Err = ReadFile(err);
  return result;
}

// --- the server ---

ServerProcess::ServerProcess(std::optional<std::string> ConfigText)
    : FConfigFile(FDir.File("qmsrv.conf")) {
  // An empty text still creates an empty file; only std::nullopt creates none, although Env names
  // the path in both cases.
  if (ConfigText) {
    WriteFile(FConfigFile, *ConfigText);
  }
}

std::string ServerProcess::PortConfig(int Port) {
  // The closing newline lets a test append further lines, such as "MaxConnections=100\n".
  return "Port=" + std::to_string(Port) + "\n";
}

Environment ServerProcess::Env() const {
  // LogText looks for the logs below the folder given here as XDG_DATA_HOME, so the two must stay
  // in step.
  return {{"HOME", FDir.Path()},
          {"XDG_DATA_HOME", FDir.Path()},
          {"QMSRV_CONFIG", FConfigFile},
          {"QMSRV_USER_LOG", "1"},
          {"QMSRV_UNIT_DIR", std::nullopt}};
}

void ServerProcess::Launch(const std::vector<std::string>& ExtraArgs) {
  // Kills and collects an earlier child first, so two servers never share this folder and its
  // output files.
  FProcess.reset();
  FProcess.emplace(QM_QMSRV_PATH, ExtraArgs, Env(), FDir.File("qmsrv.out"), FDir.File("qmsrv.err"));
}

bool ServerProcess::Start(int Port, const std::vector<std::string>& ExtraArgs) {
  Launch(ExtraArgs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the port, so that a server that has ended is not taken for running because
    // something else answers there.
    if (!FProcess->Running()) {
      return false;
    }
    if (PortAnswers(Port)) {
      return true;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // The server that did not answer in time is left running until the next Launch or the end of
  // this object.
  return false;
}

std::string ServerProcess::Out() const {
  return ReadFile(FDir.File("qmsrv.out"));
}

std::string ServerProcess::Err() const {
  return ReadFile(FDir.File("qmsrv.err"));
}

std::string ServerProcess::LogText() const {
  const fs::path folder = fs::path(FDir.Path()) / "Quillmoor" / "Logs" / "qmsrv";
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code a missing folder gives no entries, and the result is an empty text.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".log") {
      files.push_back(entry.path());
    }
  }
  // A directory lists its entries in no particular order.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) {
    text += Utf16LeToUtf8(ReadFile(file.string()));
  }
  return text;
}

ProcessResult RunClient(int Port, const std::vector<std::string>& Args, const Environment& Env) {
  std::vector<std::string> all = {"--host",    "127.0.0.1", "--port", std::to_string(Port),
                                  "--timeout", "30"};
  all.insert(all.end(), Args.begin(), Args.end());
  // The removals go in first, so a test that passes one of these names in Env replaces the removal
  // with its own value.
  Environment env = {{"QMCLI_PASSWORD", std::nullopt}, {"QMCLI_SERVER_PASSWORD", std::nullopt}};
  for (const auto& [name, value] : Env) {
    env[name] = value;
  }
  return RunProcess(QM_QMCLI_PATH, all, env);
}

// Takes numeric addresses only: other text throws, while a refused connection returns false. IPv4
// is tried first, and size ends up as the length of the structure that matches the family.
bool Connects(const std::string& Address, int Port) {
  sockaddr_storage address{};
  socklen_t size = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (inet_pton(AF_INET, Address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(Port));
    size = sizeof v4;
  } else if (inet_pton(AF_INET6, Address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(Port));
    size = sizeof v6;
  } else {
    throw std::runtime_error("not an address: " + Address);
  }
  const int fd = socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
  close(fd);
  return ok;
}

int ConnectFrom(int Port, const std::string& From) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("no socket");
  }
  if (!From.empty()) {
    sockaddr_in local{};
    // The local port stays 0, which lets the kernel choose one; only the address is fixed.
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, From.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      throw std::runtime_error("cannot bind to " + From);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

std::string Exchange(int Port, const std::string& Bytes, bool& Closed,
                     std::chrono::milliseconds Quiet, const std::string& From) {
  Closed = false;
  const int fd = ConnectFrom(Port, From);
  timeval timeout{};
  // Splits the milliseconds: 1500 becomes 1 s and 500000 µs. A Quiet of zero would mean no
  // time-out at all.
  timeout.tv_sec = static_cast<long>(Quiet.count() / 1000);
  timeout.tv_usec = static_cast<long>(Quiet.count() % 1000) * 1000;
  // The limit applies to each recv, so every piece that arrives starts the quiet time anew and the
  // whole exchange may last longer than Quiet.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test program.
  send(fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // An orderly end, or a reset after the server closed with our bytes unread.
    Closed = n == 0 || errno == ECONNRESET;
    break;
  }
  close(fd);
  return got;
}

}  // namespace qm::e2e
