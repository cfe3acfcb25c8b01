// The Windows console: the output's batches, and the stops that it asks for.
#include "output.h"
#include "win32_util.h"

namespace {
HANDLE output_handle = INVALID_HANDLE_VALUE;
bool output_is_console = false;

// A batch goes to the console in one call; only a very long one is cut, at
// a character's end, as old consoles refuse a write of more than 64 KiB.
const size_t CONSOLE_CHUNK = 16 * 1024;

void write_console(const std::wstring& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t chunk = text.size() - done;
    if (chunk > CONSOLE_CHUNK) {
      chunk = CONSOLE_CHUNK;
      wchar_t last = text[done + chunk - 1];
      if (last >= 0xD800 && last <= 0xDBFF) --chunk;
    }
    DWORD written;
    if (!WriteConsoleW(output_handle, text.data() + done,
                       static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0)
      return;
    done += written;
  }
}

volatile LONG stop_event = -1;  // the console event that asked to stop
HANDLE run_ended_event = nullptr;

BOOL WINAPI ask_to_stop(DWORD event) {
  LONG before =
      InterlockedCompareExchange(&stop_event, static_cast<LONG>(event), -1);
  // A second Ctrl+C ends the program at once, as it would have without us
  // (a run whose output is blocked could not end otherwise); the temporary
  // file in hand goes with its handle.
  if (before != -1 && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT))
    return FALSE;
  // Ctrl+C and Ctrl+Break let the program go on; closing the window, log-off
  // and shutdown end it when this returns, so it waits for the last line.
  // Windows allows about 5 s for that.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  if (run_ended_event) WaitForSingleObject(run_ended_event, 4500);
  return TRUE;
}
}  // namespace

const char* const OUTPUT_LINE_BREAK = "\r\n";

void open_output() {
  output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  // A handle that was closed before the start may be given again to a file
  // that the program opens: the lines must never go there.
  // (Asked past the test build's seam: the output's loss is not the files'.)
  if (output_handle != INVALID_HANDLE_VALUE && output_handle != nullptr &&
      (GetFileType)(output_handle) == FILE_TYPE_UNKNOWN &&
      GetLastError() != NO_ERROR)
    output_handle = INVALID_HANDLE_VALUE;
  DWORD mode;
  // On a console, text goes as UTF-16 and shows right whatever the console's
  // code page; to a file or a pipe it goes as UTF-8 bytes.
  output_is_console = output_handle != INVALID_HANDLE_VALUE &&
                      output_handle != nullptr &&
                      GetConsoleMode(output_handle, &mode);
}

void write_output(const std::string& text) {
  if (output_is_console)
    write_console(wide(text));
  else if (output_handle != INVALID_HANDLE_VALUE && output_handle != nullptr)
    write_all(output_handle, text.data(), text.size());
}

void watch_for_stop() {
  run_ended_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ask_to_stop, TRUE);
}

int stop_status() {
  LONG event = stop_event;
  if (event == -1) return 0;
  // As a POSIX shell reports the signals that mean the same: SIGINT for
  // Ctrl+C, SIGBREAK (21) for Ctrl+Break, SIGHUP for closing the window and
  // SIGTERM for log-off and shutdown.
  if (event == CTRL_C_EVENT) return 130;
  if (event == CTRL_BREAK_EVENT) return 128 + 21;
  if (event == CTRL_CLOSE_EVENT) return 128 + 1;
  return 128 + 15;
}

// The system answers console events on a thread of its own.
void keep_stops_off_this_thread() {}

void run_ended() {
  if (run_ended_event) SetEvent(run_ended_event);
}

// With the output going to a file or a pipe ("inirefresh.exe > out.txt"),
// "pause" runs with its own output on the console, so that its prompt shows
// where the user waits and the file holds only the program's lines. Without
// a console there is nobody to press a key.
void wait_for_key() {
  if (output_is_console) {
    _wsystem(L"pause");
    return;
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  handle_guard console;
  console.handle = (CreateFileW)(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr);
  if (console.handle == INVALID_HANDLE_VALUE) return;
  wchar_t shell[MAX_PATH];
  DWORD size = GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) {
    size = GetSystemDirectoryW(shell, MAX_PATH - 9);
    if (size == 0 || size >= MAX_PATH - 9) return;
    wcscpy(shell + size, L"\\cmd.exe");
  }
  wchar_t command[] = L"cmd.exe /c pause";
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = console.handle;
  start.hStdError = console.handle;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(shell, command, nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &start, &process))
    return;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}
