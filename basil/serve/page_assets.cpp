// The status page's script and style, served by the program itself: the
// machines it watches are often cut off from any network resource.
#include "basil/serve/page.h"

namespace serve {

namespace {

// Everything but the refresh works without it: the cells carry their
// node's line as a title, and the page is whole as served.
constexpr std::string_view script = R"js("use strict";
(function () {
  const body = document.body;
  const interval = Math.max(1, Number(body.dataset.interval) || 30) * 1000;
  let ageBase = null;
  let ageAt = 0;
  let selected = null;

  function readAge() {
    const banner = document.getElementById("banner");
    ageBase = banner && banner.dataset.age !== undefined ? Number(banner.dataset.age) : null;
    ageAt = Date.now();
  }

  function tick() {
    const age = document.getElementById("age");
    if (age && ageBase !== null)
      age.textContent = String(Math.round(ageBase + (Date.now() - ageAt) / 1000));
  }

  function isCell(el) {
    return el && el.classList && el.classList.contains("c") && el.dataset.node !== undefined;
  }

  function show(cell) {
    const line = document.getElementById("selected");
    if (line)
      line.textContent = cell.title;
  }

  function select(node) {
    const old = document.querySelector("#cells .c.chosen");
    if (old)
      old.classList.remove("chosen");
    selected = node;
    const cell = node === null ? null :
      document.querySelector('#cells .c[data-node="' + node + '"]');
    if (cell) {
      cell.classList.add("chosen");
      show(cell);
    }
  }

  document.addEventListener("mouseover", function (e) {
    if (isCell(e.target))
      show(e.target);
  });
  document.addEventListener("click", function (e) {
    if (isCell(e.target))
      select(e.target.dataset.node === selected ? null : e.target.dataset.node);
  });

  // The page as served replaces the banner and the main element in place;
  // the selection and the scroll position stay.
  async function refresh() {
    try {
      const response = await fetch("/", { cache: "no-store" });
      if (!response.ok)
        return;
      const next = new DOMParser().parseFromString(await response.text(), "text/html");
      for (const id of ["banner", "main"]) {
        const now = document.getElementById(id);
        const fresh = next.getElementById(id);
        if (now && fresh)
          now.replaceWith(document.adoptNode(fresh));
      }
      readAge();
      if (selected !== null)
        select(selected);
      body.dataset.refreshes = String(Number(body.dataset.refreshes || 0) + 1);
    } catch (e) {
      // The service is away: keep what is shown, the banner's age grows.
    }
  }

  readAge();
  setInterval(tick, 1000);
  setInterval(refresh, interval);
})();
)js";

constexpr std::string_view style = R"css(:root {
  color-scheme: light dark;
  --fg: #1b1b1b; --bg: #fafafa; --muted: #666; --line: #ddd;
}
@media (prefers-color-scheme: dark) {
  :root { --fg: #e8e8e8; --bg: #161616; --muted: #aaa; --line: #333; }
}
body { font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg);
  margin: 0 1.5em 2em; }
header { display: flex; align-items: baseline; gap: 1.5em; flex-wrap: wrap; }
h1 { font-size: 1.4em; margin: .6em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
.banner { padding: .2em .6em; border-radius: 3px; }
.banner.fresh { background: #dff3df; color: #124212; }
.banner.stale { background: #f9dcdc; color: #5a1010; }
pre.summary { margin: .4em 0; white-space: pre-wrap; }
.legend { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: .4em 1.2em; margin: .6em 0; }
.legend li { display: flex; align-items: center; gap: .3em; }
.legend b { font-weight: 600; }
.map { font: 9px/11px ui-monospace, monospace; overflow-x: auto; }
.cabrow { display: flex; gap: 8px; margin-bottom: 8px; }
.cab { display: flex; flex-direction: column; gap: 3px; }
.cabname, .byid, .lab { font: 11px/13px system-ui, sans-serif; color: var(--muted); margin: 0; }
.l { display: flex; gap: 1px; margin-bottom: 1px; }
.lab { width: 4.5em; text-align: right; padding-right: 4px; flex: none; }
.c, .g { display: inline-block; width: 9px; height: 11px; flex: none; text-align: center;
  overflow: hidden; color: #000b; box-sizing: border-box; }
.legend .c, td .c { width: 1.4em; height: 1.4em; line-height: 1.4em; font: 11px/1.4em ui-monospace, monospace; }
#cells .c { cursor: pointer; }
.c.chosen { outline: 2px solid var(--fg); outline-offset: 0; }
.f { background: #9ccf9c; }
.i { background: #a8d8e8; }
.o { background: #cfcfcf; }
.u { background: transparent; color: var(--muted); }
.s-down { background: #d9534f; }
.s-unavailable { background: #f0ad4e; }
.s-routing { background: #5bc0de; }
.s-suspect { background: #b05cc4; }
.s-admin { background: #8a6d3b; color: #fffb; }
.s-unknown, .s-undefined { background: #999; }
.a { color: #fffd; }
.a.r0 { background: #1f77b4; } .a.r1 { background: #ff7f0e; } .a.r2 { background: #2ca02c; }
.a.r3 { background: #9467bd; } .a.r4 { background: #8c564b; } .a.r5 { background: #e377c2; }
.a.r6 { background: #17becf; } .a.r7 { background: #bcbd22; } .a.r8 { background: #393b79; }
.a.r9 { background: #637939; } .a.r- { background: #555; } .a.sh { background: #222; }
.selected { color: var(--muted); min-height: 1.4em; font-family: ui-monospace, monospace; }
table { border-collapse: collapse; }
th, td { text-align: left; vertical-align: top; padding: .2em .6em; border-bottom: 1px solid var(--line); }
td ul { margin: 0; padding-left: 1.2em; }
td .c { margin-right: .4em; }
td:first-child { white-space: nowrap; }
)css";

} // namespace

std::string_view page_script() noexcept { return script; }
std::string_view page_style() noexcept { return style; }

} // namespace serve
