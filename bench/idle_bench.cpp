// What an idle application costs: the CPU seconds and the wake-ups (context switches,
// voluntary and involuntary, of all its threads) of a process which has only called
// C_Initialize, over a quiet stretch after it, and the CPU seconds pcscd uses over the
// same stretch. A second such process runs beside the first, as when a browser and the
// token manager both have the module loaded (client_... are the first's figures,
// second_... the second's: with this module only the first runs the device monitor, the
// second waits for it to end). Two cases: pcscd runs with the simulator's card in one virtual reader and
// the other reader empty (IdleWithCard...), and no pcscd runs at all, as on a desktop that
// uses only the bank token over USB (IdleNoPcscd...). OpenSC's module beside this one in
// each.
//
// Each module runs in a process of its own (as an application loads it: dlopen, then
// C_GetFunctionList); this program itself never talks to pcscd. The figures come from the
// kernel's accounts of the processes (/proc/PID/stat, /proc/PID/task/*/status), read from
// outside, so reading them wakes nobody.
//
// The case with the card needs a pcscd whose first reader holds the simulator's card, the
// case without needs no pcscd (and no socket of one) in sight; bench/run_bench.sh runs the
// second first, then sets up the first. Environment: TALMOR_MODULE (this module),
// OPENSC_MODULE (OpenSC's; its Debian path when unset), IDLE_SECONDS (the quiet stretch;
// 20 when unset).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kOpenScModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
constexpr int kReadyPatienceMs = 30000;

std::string Environment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The CPU seconds (user and system) a process has used so far; nothing when it is gone.
std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches of all threads of a process so far (those of threads that have
// ended are gone with them); nothing when the process is gone.
std::optional<unsigned long long> ContextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  unsigned long long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(field, 0) == 0) total += std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
      }
    }
  }
  closedir(dir);
  return total;
}

// The pcscd this program's PC/SC clients reach: the one pcscd in sight.
pid_t FindPcscd() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "pcscd") {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// An application that loads the module, calls C_Initialize and then does nothing until
// told to finish.
class IdleApplication {
 public:
  explicit IdleApplication(const std::string& module) {
    int ready[2], finish[2];
    if (pipe(ready) != 0 || pipe(finish) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(finish[1]);
      _exit(Run(module, ready[1], finish[0]));
    }
    close(ready[1]);
    close(finish[0]);
    ready_ = ready[0];
    finish_ = finish[1];
  }
  ~IdleApplication() {
    if (pid_ <= 0) return;
    close(finish_);  // the child's read ends: it finalises and exits
    close(ready_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  IdleApplication(const IdleApplication&) = delete;
  IdleApplication& operator=(const IdleApplication&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether C_Initialize succeeded within the patience.
  bool WaitUntilInitialised() const {
    pollfd p{ready_, POLLIN, 0};
    char byte = 0;
    return pid_ > 0 && poll(&p, 1, kReadyPatienceMs) == 1 && read(ready_, &byte, 1) == 1 && byte == 'r';
  }

 private:
  static int Run(const std::string& module, int ready, int finish) {
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 1;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* p11 = nullptr;
    if (getList == nullptr || getList(&p11) != CKR_OK) return 2;
    if (p11->C_Initialize(nullptr) != CKR_OK) return 3;
    (void)!write(ready, "r", 1);
    char byte = 0;
    while (read(finish, &byte, 1) < 0) {
    }
    p11->C_Finalize(nullptr);
    return 0;
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int finish_ = -1;
};

// Whether pcscd's socket is there (a pcscd that systemd starts on demand has it always).
bool PcscdSocketThere() {
  const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
  struct stat info;
  return lstat(named != nullptr && *named != '\0' ? named : "/run/pcscd/pcscd.comm", &info) == 0;
}

// What a process has used so far: CPU seconds and wake-ups.
struct Usage {
  double cpu = 0;
  unsigned long long wakeUps = 0;
};

// Nothing when the process is gone.
std::optional<Usage> UsageOf(pid_t pid) {
  const auto cpu = CpuSeconds(pid);
  const auto switches = ContextSwitches(pid);
  if (!cpu || !switches) return std::nullopt;
  return Usage{*cpu, *switches};
}

// What a process used over the stretch, added to the totals.
bool AddUsage(const std::optional<Usage>& before, const std::optional<Usage>& after, Usage* total) {
  if (!before || !after) return false;
  total->cpu += after->cpu - before->cpu;
  total->wakeUps += after->wakeUps - before->wakeUps;
  return true;
}

// One quiet stretch of two applications that have called C_Initialize of the module, one
// after the other; pcscd's CPU seconds too when it runs (pcscd > 0).
void Idle(benchmark::State& state, const std::string& module, pid_t pcscd) {
  const int seconds = std::atoi(Environment("IDLE_SECONDS", "20").c_str());
  Usage first, second, service;
  double stretch = 0;
  for (auto _ : state) {
    IdleApplication firstApplication(module);
    if (!firstApplication.WaitUntilInitialised()) {
      state.SkipWithError(("C_Initialize of " + module + " did not succeed").c_str());
      return;
    }
    IdleApplication secondApplication(module);
    if (!secondApplication.WaitUntilInitialised()) {
      state.SkipWithError(("C_Initialize of " + module + " in a second process did not succeed").c_str());
      return;
    }
    const pid_t pids[] = {firstApplication.Pid(), secondApplication.Pid(), pcscd};
    Usage* totals[] = {&first, &second, &service};
    std::optional<Usage> before[3];
    for (int i = 0; i < 3; ++i) before[i] = pids[i] > 0 ? UsageOf(pids[i]) : Usage{};
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 3; ++i) {
      if (!AddUsage(before[i], pids[i] > 0 ? UsageOf(pids[i]) : Usage{}, totals[i])) {
        state.SkipWithError("a process ended during the quiet stretch");
        return;
      }
    }
    stretch += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["client_wakeups"] = static_cast<double>(first.wakeUps);
  state.counters["client_cpu_s"] = first.cpu;
  state.counters["second_wakeups"] = static_cast<double>(second.wakeUps);
  state.counters["second_cpu_s"] = second.cpu;
  if (pcscd > 0) state.counters["pcscd_cpu_s"] = service.cpu;
  state.counters["idle_s"] = stretch;
}

void IdleWithCard(benchmark::State& state, const std::string& module) {
  const pid_t pcscd = FindPcscd();
  if (pcscd <= 0) {
    state.SkipWithError("no pcscd runs");
    return;
  }
  Idle(state, module, pcscd);
}

void IdleNoPcscd(benchmark::State& state, const std::string& module) {
  if (FindPcscd() > 0 || PcscdSocketThere()) {
    state.SkipWithError("a pcscd runs (or its socket is there)");
    return;
  }
  Idle(state, module, 0);
}

std::string TalmorModule() { return Environment("TALMOR_MODULE", ""); }
std::string OpenScModule() { return Environment("OPENSC_MODULE", kOpenScModule); }

void IdleWithCardTalmor(benchmark::State& state) { IdleWithCard(state, TalmorModule()); }
void IdleWithCardOpenSc(benchmark::State& state) { IdleWithCard(state, OpenScModule()); }
void IdleNoPcscdTalmor(benchmark::State& state) { IdleNoPcscd(state, TalmorModule()); }
void IdleNoPcscdOpenSc(benchmark::State& state) { IdleNoPcscd(state, OpenScModule()); }

}  // namespace

BENCHMARK(IdleWithCardTalmor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleWithCardOpenSc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleNoPcscdTalmor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleNoPcscdOpenSc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
