// Starts a program with an exact command line and returns its exit status.
// Wine rebuilds the command line of a program it starts from its arguments,
// quoting them; a test that needs the literal text a Windows shell would
// pass puts it in PNG2JPG_LAUNCH_COMMAND_LINE and starts this launcher.
// PNG2JPG_LAUNCH_APPLICATION, when set, names the program to start, as cmd
// names it, so that the line's first word is passed as typed.
#include <windows.h>

#include <vector>

int wmain() {
  std::vector<wchar_t> line(32768);
  const DWORD size =
      GetEnvironmentVariableW(L"PNG2JPG_LAUNCH_COMMAND_LINE", line.data(),
                              static_cast<DWORD>(line.size()));
  if (size == 0 || size >= line.size()) return 101;

  std::vector<wchar_t> application(32768);
  const DWORD application_size = GetEnvironmentVariableW(
      L"PNG2JPG_LAUNCH_APPLICATION", application.data(),
      static_cast<DWORD>(application.size()));
  if (application_size >= application.size()) return 101;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application_size == 0 ? nullptr : application.data(),
                      line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return 102;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 103;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
