/*
 * Drives the X server by running the xdotool command, one process per action, and reading what it
 * prints. Everything goes through Run, which blocks until the command has ended. Window ids stay
 * the decimal strings xdotool prints, and the waiting methods list the windows afresh on each try.
 * The commands inherit this process's environment, so the current DISPLAY decides which server
 * they reach.
 */
#include "XDoTool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/Eventually.h"

extern char** environ;

namespace talmor::test {

namespace {

constexpr const char* kDialogClass = "talmor-dialogs";

}  // namespace

bool XDoTool::Run(const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  std::vector<std::string> all = {"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of all, so all must be complete before this loop and outlive the
  // spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The write end must be closed here, or the read loop below would never see end of file.
  close(pipeFds[1]);
  std::string out;
  char buffer[512];
  // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // Output is handed over even when the command exits with an error; only a failed pipe or spawn
  // leaves it untouched.
  if (output != nullptr) *output = out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> XDoTool::DialogWindows() {
  std::string out;
  Run({"search", "--onlyvisible", "--class", kDialogClass}, &out);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

std::string XDoTool::WaitForWindow(const std::string& title) {
  std::string found;
  Eventually([&] {
    for (const std::string& id : DialogWindows()) {
      std::string name;
      // The window may have closed since it was listed; the next try lists them again.
      if (!Run({"getwindowname", id}, &name)) continue;
      // The title alone, or followed by the name of the token the window is for.
      if (name == title + "\n" || name.rfind(title + " - ", 0) == 0) found = id;
    }
    return !found.empty();
  });
  return found;
}

bool XDoTool::WaitForWindowCount(std::size_t count) {
  return Eventually([&] { return DialogWindows().size() == count; });
}

bool XDoTool::Type(const std::string& text) { return Run({"type", "--delay", "20", text}); }

bool XDoTool::Key(const std::string& keys) {
  std::vector<std::string> args = {"key", "--delay", "20"};
  std::istringstream names(keys);
  // Blanks separate the keys, so "Tab Return" presses two keys in turn.
  for (std::string name; names >> name;) args.push_back(name);
  return Run(args);
}

void XDoTool::EscapeAll() {
  // Windows are listed anew each round, as closing one takes time; after ten rounds it gives up.
  for (int round = 0; round < 10 && !DialogWindows().empty(); ++round) {
    for (const std::string& id : DialogWindows()) {
      Run({"windowfocus", "--sync", id});
      Key("Escape");
    }
    usleep(100000);
  }
}

bool XDoTool::Geometry(const std::string& window, int* x, int* y, int* width, int* height) {
  std::string out;
  if (!Run({"getwindowgeometry", "--shell", window}, &out)) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each line is KEY=number: "X=40" splits into "X" and 40. Keys not asked for are ignored.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::stoi(line.substr(eq + 1));
    if (key == "X") *x = value;
    if (key == "Y") *y = value;
    if (key == "WIDTH") *width = value;
    if (key == "HEIGHT") *height = value;
  }
  return true;
}

}  // namespace talmor::test
