/*
 * Fills the page's HTML template with the report, once as readable text and once as JSON for the
 * script. Each insertion is escaped for the place it lands in.
 */
#include "page.h"

#include "render.h"

namespace qor::pxiinfo {
namespace {

void replace_mark(std::string& html, std::string_view mark, const std::string& with) {
    const size_t at = html.find(mark);
    if (at != std::string::npos) html.replace(at, mark.size(), with);
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string script_json(const Json& j) {
    // "<" stands only inside JSON strings, where \u003c means the same character.
    std::string out;
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw and
    // cost the whole page.
    for (char c : j.dump(-1, ' ', false, Json::error_handler_t::replace)) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string render_page(std::string_view html, const Json& report, const std::string& taken) {
    std::string page(html);
    // Escaped text contains no "<", so an inserted value cannot pose as one of the marks searched
    // for next.
    replace_mark(page, "<!--taken-->", html_escape(taken));
    replace_mark(page, "<!--report-->", html_escape(render_text(report)));
    replace_mark(page, "<!--data-->", script_json(report));
    return page;
}

}  // namespace qor::pxiinfo
