// The real process table and the X authority search: real processes, a real Xvfb, and a /proc
// laid out by hand for the cases a test machine does not have.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"
#include "internal/linuxsvc/linuxsvc.h"

extern char** environ;

namespace lv::linuxsvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Waits (bounded) until `path` holds a line.
std::string awaitLine(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string s = slurp(path);
    if (s.find('\n') != std::string::npos) return s.substr(0, s.find('\n'));
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

class XAuthorityTree : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  std::string proc = dir.path() + "/proc";

  void SetUp() override {
    write(proc + "/net/unix",
          "Num       RefCount Protocol Flags    Type St Inode Path\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 51001 @/tmp/.X11-unix/X0\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 51002 /tmp/.X11-unix/X0\n"
          "0000000000000000: 00000003 00000000 00000000 0001 03 51003 /tmp/.X11-unix/X0\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 52001 /run/dbus/system_bus_socket\n");
    write(dir.path() + "/auth/lightdm-0", "cookie");
    write(dir.path() + "/auth/other", "cookie");
    write(dir.path() + "/home/ana/.Xauthority", "cookie");
  }
  void process(const std::string& pid, const std::vector<std::string>& args, const std::vector<std::string>& sockets) {
    std::string cmd;
    for (const auto& a : args) cmd += a + '\0';
    write(proc + "/" + pid + "/cmdline", cmd);
    fs::create_directories(proc + "/" + pid + "/fd");
    int fd = 3;
    for (const auto& s : sockets) fs::create_symlink("socket:[" + s + "]", proc + "/" + pid + "/fd/" + std::to_string(fd++));
  }
};

TEST_F(XAuthorityTree, FoundAsTheDisplayManagerPlacedIt) {
  const std::string lightdm = dir.path() + "/auth/lightdm-0", other = dir.path() + "/auth/other",
                    home = dir.path() + "/home/ana";
  // A client of the display (a socket that is not the listening one) and an unrelated server.
  process("300", {"xterm", "-auth", other}, {"51003"});
  process("301", {"dbus-daemon", "--system"}, {"52001"});
  // gdm's way: no display in the arguments, only the socket says which server it is.
  process("400", {"/usr/lib/xorg/Xorg", "vt2", "-displayfd", "3", "-auth", lightdm, "-nolisten", "tcp"}, {"51001", "51002"});
  EXPECT_EQ(FindXAuthority(":0", home, proc), lightdm);
  EXPECT_EQ(FindXAuthority(":0.0", home, proc), lightdm);
  EXPECT_EQ(FindXAuthority("unix:0", home, proc), lightdm);
  // Another display: no socket, no process naming it: the user's own file.
  EXPECT_EQ(FindXAuthority(":1", home, proc), home + "/.Xauthority");
  // A remote display has neither socket nor server here.
  EXPECT_EQ(FindXAuthority("otherhost:0", home, proc), home + "/.Xauthority");
  EXPECT_EQ(FindXAuthority(":1", dir.path() + "/home/nobody", proc), "");
}

TEST_F(XAuthorityTree, ServerWhoseSocketsCannotBeSeenIsFoundByItsArguments) {
  const std::string lightdm = dir.path() + "/auth/lightdm-0";
  // lightdm's way, from a process whose descriptors we may not read (no fd entries).
  process("500", {"/usr/lib/xorg/Xorg", ":0", "-seat", "seat0", "-auth", lightdm, "-nolisten", "tcp", "vt7"}, {});
  EXPECT_EQ(FindXAuthority(":0", "", proc), lightdm);
  // The authority file named must exist.
  process("501", {"Xorg", ":2", "-auth", dir.path() + "/auth/missing"}, {});
  EXPECT_EQ(FindXAuthority(":2", "", proc), "");
}

TEST(XAuthority, OfARealXvfb) {
  base::testing::TempDir dir;
  const std::string auth = dir.path() + "/Xauthority";
  write(auth, "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-auth", auth, "-nolisten", "tcp", "-screen", "0", "320x240x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (r != 0) GTEST_SKIP() << "Xvfb indisponible";
  std::string n;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') n += c;
  ::close(fds[0]);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(FindXAuthority(":" + n, ""), auth);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(SessionEnvironment, AWaylandSessionsSocketIsTheLowestNumbered) {
  base::testing::TempDir dir;
  auto sock = [&](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir.path() + "/" + name;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
  };
  EXPECT_EQ(FindWaylandSocket(dir.path()), "");
  std::ofstream(dir.path() + "/wayland-0.lock") << "";
  std::ofstream(dir.path() + "/wayland-1") << "not a socket";
  EXPECT_EQ(FindWaylandSocket(dir.path()), "");
  int a = sock("wayland-2"), b = sock("wayland-10"), c = sock("wayland-x");
  EXPECT_EQ(FindWaylandSocket(dir.path()), "wayland-2");
  for (int fd : {a, b, c}) ::close(fd);
}

TEST(Workers, RunInTheirOwnGroupWithTheSessionEnvironmentAndDieWithIt) {
  base::testing::TempDir dir;
  // Orphans come back to this process, so that the end of each can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("XAUTHORITY", "/home/someone-else/.Xauthority", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  Processes p = RealProcesses();
  const std::string child = dir.path() + "/child";
  WorkerSpec spec;
  spec.Argv = {"/bin/sh", "-c", "sleep 300 & echo $! > " + child + "; wait"};
  spec.Env = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/run/lightdm/root/:7"}};
  auto pid = p.Start(spec);
  ::unsetenv("XAUTHORITY");
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  std::string grandchild = awaitLine(child);
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(p.Alive(*pid));
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(::getpgid(std::stoi(grandchild)), *pid);
  std::string env = slurp("/proc/" + std::to_string(*pid) + "/environ");
  EXPECT_NE(env.find(std::string("DISPLAY=:7") + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("XAUTHORITY=/run/lightdm/root/:7") + '\0'), std::string::npos);
  EXPECT_EQ(env.find("someone-else"), std::string::npos);
  EXPECT_EQ(env.find("WAYLAND_DISPLAY"), std::string::npos);

  p.Stop(*pid);
  EXPECT_FALSE(p.Alive(*pid));
  // The worker's own child went with it.
  int st = 0;
  ASSERT_EQ(::waitpid(std::stoi(grandchild), &st, 0), std::stoi(grandchild));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(Workers, DieWhenTheServiceDies) {
  base::testing::TempDir dir;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string worker = dir.path() + "/worker";
  // A stand-in for the service: starts a worker, tells its pid, and ends without stopping it.
  pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    WorkerSpec spec;
    spec.Argv = {"/bin/sleep", "300"};
    auto pid = RealProcesses().Start(spec);
    std::ofstream(worker) << (pid ? std::to_string(*pid) : "0") << "\n";
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  int pid = std::stoi(awaitLine(worker));
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(Workers, AProgramThatCannotRunIsAnError) {
  WorkerSpec spec;
  spec.Argv = {"/nonexistent/lumivantor-agent", "run"};
  auto pid = RealProcesses().Start(spec);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().Message().rfind("exécution de /nonexistent/lumivantor-agent : ", 0), 0u) << pid.error().Message();
}

TEST(StartedBySystemd, RefusedFromAConsole) {
  ::unsetenv("INVOCATION_ID");
  auto st = CheckStartedBySystemd();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("lumivantor-agent run"), std::string::npos);
  // An invocation id alone is not enough: the control group must be our unit's.
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  st = CheckStartedBySystemd();
  ::unsetenv("INVOCATION_ID");
  if (slurp("/proc/self/cgroup").find("/lumivantor-agent.service") == std::string::npos) {
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("lumivantor-agent.service"), std::string::npos);
  }
}

}  // namespace
}  // namespace lv::linuxsvc
