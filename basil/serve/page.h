// The status page for people: rendered once per snapshot, apart from the
// banner that says how old the snapshot is; its script and style are
// served from fixed paths of the program's own.
#ifndef BASIL_SERVE_PAGE_H
#define BASIL_SERVE_PAGE_H

#include "basil/serve/snapshot.h"

#include <string>
#include <string_view>

namespace serve {

// Text from a response as HTML text content: cleaned as a table shows it
// (no control character or bidirectional override), then &, <, >, " and '
// as character references, so that it is safe in content and in quoted
// attribute values.
void put_html_text(cli::out_buffer &o, const char *text, size_t len);

// ISO 8601 UTC, or the epoch seconds for a time that form can not hold.
std::string utc_text(time_t t);

// The page's <main> element from a snapshot.
std::string render_page_main(const snapshot &s);

// The whole page for a request: head, the banner of rec at `now`
// (monotonic), and the main element of rec's snapshot (or a note that
// there is none yet).  interval is the fetch interval, which the script
// refreshes at.
std::string render_page(const fetch_record &rec, double now, unsigned interval);

// The page's script and style sheet.
std::string_view page_script() noexcept;
std::string_view page_style() noexcept;

} // namespace serve

#endif
