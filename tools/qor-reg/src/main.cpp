// qor-reg: reads and writes the registry of a system root.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qorbase/root.h"
#include "qortools/cli.h"
#include "reg_text.h"

namespace reg = qor::win::reg;
using qor::regtool::status_text;

namespace {

int fail(const std::string& what, const std::string& why, int code = qor::tools::kExitFailed) {
    std::cerr << "qor-reg: " << what << ": " << why << "\n";
    return code;
}

// Filled by the parser and shared by all subcommands; fields that a subcommand does not use keep
// their defaults.
struct Options {
    int view = 64;
    std::string key, value, file, type, data;
    // Tells a VALUE that was left out from one given as an empty string, which names the default
    // value.
    bool has_value = false;
};

// A key path as typed (HKLM\..., HKEY_LOCAL_MACHINE\... or a bare path under HKLM) in the view chosen.
DWORD key_path(const Options& o, std::string& out) {
    if (DWORD rc = reg::full_path(o.key, out)) return rc;
    // The redirect works on the full path, so it has to follow full_path. In the 32-bit view a key
    // under SOFTWARE is looked up under SOFTWARE\Wow6432Node.
    if (o.view == 32) out = reg::redirect_to_32bit_view(out);
    return ERROR_SUCCESS;
}

// "" and "@" name the default value, as in a .reg file.
std::string value_name(const Options& o) { return o.value == "@" ? std::string() : o.value; }

int do_import(const Options& o) {
    std::string text;
    if (o.file == "-") {
        std::stringstream ss;
        ss << std::cin.rdbuf();
        text = ss.str();
    } else {
        std::ifstream in(o.file, std::ios::binary);
        if (!in) return fail(o.file, "cannot open", qor::tools::kExitUsage);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    std::vector<reg::Op> ops;
    std::string error;
    if (!reg::parse_reg(text, ops, error)) return fail(o.file, error + " (nothing imported)", qor::tools::kExitUsage);
    if (o.view == 32)
        for (auto& op : ops) op.path = reg::redirect_to_32bit_view(op.path);
    DWORD rc = reg::modify([&](reg::Tree& tree, bool& changed) {
        reg::apply_ops(tree, ops);
        changed = true;
        return DWORD(ERROR_SUCCESS);
    });
    return rc ? fail(o.file, status_text(rc)) : 0;
}

int do_export(const Options& o) {
    std::string path, text;
    if (!o.key.empty())
        if (DWORD rc = key_path(o, path)) return fail(o.key, status_text(rc), qor::tools::kExitUsage);
    if (DWORD rc = reg::export_reg(path, text)) return fail(o.key.empty() ? "export" : o.key, status_text(rc));
    std::cout << text;
    return 0;
}

int do_query(const Options& o) {
    std::string path;
    if (DWORD rc = key_path(o, path)) return fail(o.key, status_text(rc), qor::tools::kExitUsage);
    std::shared_ptr<const reg::Tree> tree;
    if (DWORD rc = reg::snapshot(tree)) return fail(o.key, status_text(rc));
    const reg::Key* key = tree->find(path);
    if (!key) return fail(o.key, "key not found");
    auto line = [](const reg::Value& v) {
        std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << qor::regtool::type_name(v.type)
                  << "    " << qor::regtool::describe_data(v) << "\n";
    };
    if (o.has_value) {
        const reg::Value* v = key->find_value(value_name(o));
        if (!v) return fail(o.key + "\\" + o.value, "value not found");
        std::cout << key->path << "\n";
        line(*v);
        return 0;
    }
    std::cout << key->path << "\n";
    for (const auto& v : key->values) line(v);
    auto subkeys = tree->subkeys(key->path);
    if (!subkeys.empty()) std::cout << "\n";
    for (const auto& s : subkeys) std::cout << key->path << "\\" << s << "\n";
    return 0;
}

int do_set(const Options& o) {
    std::string path;
    if (DWORD rc = key_path(o, path)) return fail(o.key, status_text(rc), qor::tools::kExitUsage);
    auto type = qor::regtool::type_from_name(o.type);
    if (!type)
        return fail(o.type,
                    "unknown type (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE)",
                    qor::tools::kExitUsage);
    std::vector<BYTE> bytes;
    std::string error;
    if (!qor::regtool::encode_data(*type, o.data, bytes, error)) return fail(o.data, error, qor::tools::kExitUsage);
    DWORD rc = reg::set_value(path, value_name(o), *type, bytes.data(), bytes.size());
    return rc ? fail(o.key, status_text(rc)) : 0;
}

int do_delete(const Options& o) {
    std::string path;
    if (DWORD rc = key_path(o, path)) return fail(o.key, status_text(rc), qor::tools::kExitUsage);
    DWORD rc = o.has_value ? reg::delete_value(path, value_name(o)) : reg::delete_tree(path);
    return rc ? fail(o.has_value ? o.key + "\\" + o.value : o.key, status_text(rc)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        CLI::App app{"qor-reg: reads and writes the registry (registry.reg) of a system root"};
        app.fallthrough();
        std::string root;
        Options o;
        app.add_option("--root", root, "system root (default: $QORPXI_ROOT)");
        app.add_option("--view", o.view, "registry view: 64 (native) or 32 (SOFTWARE seen as SOFTWARE\\Wow6432Node)")
            ->check(qor::tools::whole_number() & CLI::IsMember({32, 64}));
        app.require_subcommand(1, 1);

        auto* imp = app.add_subcommand("import", "apply a .reg file (\"-\" for standard input), all or nothing");
        imp->add_option("FILE", o.file)->required();
        auto* exp = app.add_subcommand("export", "print a key and its subtree (everything without KEY) as .reg text");
        exp->add_option("KEY", o.key);
        auto* query = app.add_subcommand("query", "show a key's values and subkeys, or one value");
        query->add_option("KEY", o.key)->required();
        auto* qvalue = query->add_option("VALUE", o.value, "value name (\"\" or @ for the default value)");
        auto* set = app.add_subcommand("set", "set a value, creating the key");
        set->add_option("KEY", o.key)->required();
        set->add_option("VALUE", o.value)->required();
        set->add_option("TYPE", o.type,
                        "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (parts split by \\0), REG_DWORD, "
                        "REG_QWORD, REG_BINARY (hex digits), REG_NONE")
            ->required();
        set->add_option("DATA", o.data)->required();
        auto* del = app.add_subcommand("delete", "delete a key with its subtree, or one value");
        del->add_option("KEY", o.key)->required();
        auto* dvalue = del->add_option("VALUE", o.value);

        if (auto code = qor::tools::parse(app, argc, argv)) return *code;

        if (!root.empty()) {
            struct stat st;
            if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(root, "not a folder", qor::tools::kExitUsage);
            qor::base::set_root(root);
        } else if (!qor::base::root()) {
            return fail("qor-reg", "no system root: pass --root DIR or set QORPXI_ROOT", qor::tools::kExitUsage);
        }
        o.has_value = (query->parsed() && qvalue->count()) || (del->parsed() && dvalue->count()) || set->parsed();

        if (imp->parsed()) return do_import(o);
        if (exp->parsed()) return do_export(o);
        if (query->parsed()) return do_query(o);
        if (set->parsed()) return do_set(o);
        return do_delete(o);
    } catch (const std::exception& e) {
        return fail("qor-reg", e.what());
    }
}
