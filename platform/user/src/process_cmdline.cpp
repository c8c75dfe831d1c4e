/*
 * Splits a command line into arguments by the Microsoft C runtime's quoting rules and finds the
 * host file a program name stands for. CreateProcessA splits first, then resolves the application
 * name or, without one, the first argument. Neither step keeps state between calls. A failed
 * lookup returns nullopt with the reason in *error, which is also written on success and means
 * nothing then.
 */
#include "process_cmdline.h"

#include <sys/stat.h>

#include "qorbase/root.h"

namespace qor::win {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_extension(std::string_view path) {
    size_t slash = path.find_last_of("\\/");
    size_t dot = path.find_last_of('.');
    // A dot in a directory name does not count: "C:\a.b\tool" has no extension.
    return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

// The first of `path` and `path`.exe (when it has no extension) that exists, mapped from a
// Windows path.
std::optional<std::string> find_windows_file(const std::string& path) {
    if (auto host = qor::base::windows_to_host(path); host && is_file(*host)) return host;
    if (!has_extension(path))
        if (auto host = qor::base::windows_to_host(path + ".exe"); host && is_file(*host)) return host;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0, n = line.size();
    while (i < n && blank(line[i])) ++i;
    if (i == n) return args;

    // In the program name a backslash is always literal and quotes only toggle, so "C:\dir\" ends
    // at its second quote.
    std::string program;
    bool quoted = false;
    for (; i < n && (quoted || !blank(line[i])); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            program.push_back(line[i]);
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i == n) break;
        std::string arg;
        quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            char c = line[i];
            if (c == '\\') {
                size_t run = 0;
                while (i < n && line[i] == '\\') ++run, ++i;
                // Backslashes are special only before a quote. Three and a quote give one
                // backslash and a literal quote; two give one backslash and leave the quote to
                // toggle on the next pass.
                if (i < n && line[i] == '"') {
                    arg.append(run / 2, '\\');
                    if (run % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(run, '\\');
                }
            } else if (c == '"') {
                // A doubled quote inside quotes is one literal quote and quoting goes on: "a""b"
                // gives a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(c);
                ++i;
            }
        }
        // Pushed even when empty, so "" stays an argument.
        args.push_back(std::move(arg));
    }
    return args;
}

std::optional<std::string> resolve_program(const std::string& program, DWORD* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (program.empty()) return std::nullopt;
    if (qor::base::is_windows_path(program)) {
        if (!qor::base::root()) *error = ERROR_PATH_NOT_FOUND;
        return find_windows_file(program);
    }
    // A bare name is looked up in System32 only, not in the current directory or PATH.
    if (program.find_first_of("\\/") == std::string::npos) {
        std::string file = has_extension(program) ? program : program + ".exe";
        auto host = qor::base::windows_to_host("C:\\Windows\\System32\\" + file);
        if (host && is_file(*host)) return host;
        return std::nullopt;
    }
    // A host path gets no .exe added.
    std::string host = program;
    for (char& c : host)
        if (c == '\\') c = '/';
    if (is_file(host)) return host;
    return std::nullopt;
}

}  // namespace qor::win
