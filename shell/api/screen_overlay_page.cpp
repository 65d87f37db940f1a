/*
 * Serves one built-in HTML page through a custom URL scheme. The page is a constant of the
 * program, and the handler copies it into a response without looking at the request, so no state
 * passes from one call to the next. Inside the page, a finished drag or the Escape key leads to
 * one result, which goes to the host through the `__VELKORA__` bridge after a short fade. The
 * scheme object pairs the handler with its name, ready for a shell to register.
 */
#include "api/screen_overlay_page.hpp"

#include <string>

namespace velkora::shell {

namespace {

// A drag may run in any direction: the smaller coordinate gives the corner, the distance the size,
// then both are scaled and rounded. From (100, 50) to (40, 90) at scale 1.5 the result is x 60, y
// 75, width 90, height 60. A scaled width or height of 2 or less gives null, so a plain click
// selects nothing. `finish` keeps the first result; `transitionend` and the 200 ms timer both call
// `emit`, whose flag lets one through. Locale "zh_HK" becomes "zh-HK" and then zh-TW, "de-AT"
// falls back to "de", an unlisted language to en-US.
constexpr std::string_view kScreenOverlayPage = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<style>
*, *::before, *::after { box-sizing: border-box; margin: 0; padding: 0; }
html, body { width: 100%; height: 100%; overflow: hidden; background: transparent; }
body { cursor: crosshair; user-select: none; -webkit-user-select: none; background: rgba(0, 0, 0, 0);
  transition: background-color 0.18s ease-out, opacity 0.18s ease-out; }
body.shown { background: rgba(0, 0, 0, 0.35); }
body.done { opacity: 0; transition: opacity 0.15s ease-in; }
#sel { position: fixed; display: none; border: 2px solid rgba(255, 255, 255, 0.9);
  background: rgba(255, 255, 255, 0.08); box-shadow: 0 0 0 9999px rgba(0, 0, 0, 0.25); pointer-events: none; }
#info { position: fixed; left: 0; right: 0; bottom: 20px; text-align: center; color: #fff;
  font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; opacity: 0.8; pointer-events: none; }
</style>
</head>
<body>
<div id="sel"></div>
<div id="info"></div>
<script>
(function () {
  var hints = {
    'en-US': 'Drag to select region \u00b7 Esc to cancel',
    'zh-CN': '\u62d6\u52a8\u4ee5\u9009\u62e9\u533a\u57df \u00b7 \u6309 Esc \u53d6\u6d88',
    'zh-TW': '\u62d6\u66f3\u4ee5\u9078\u53d6\u5340\u57df \u00b7 \u6309 Esc \u53d6\u6d88',
    'de': 'Zum Ausw\u00e4hlen ziehen \u00b7 Mit Esc abbrechen',
    'fr': 'Faites glisser pour s\u00e9lectionner une zone \u00b7 \u00c9chap pour annuler',
    'es': 'Arrastra para seleccionar una zona \u00b7 Esc para cancelar'
  };
  function resolveLocale(value) {
    if (typeof value !== 'string' || value === '') return 'en-US';
    if (Object.prototype.hasOwnProperty.call(hints, value)) return value;
    var dashed = value.replace('_', '-');
    if (Object.prototype.hasOwnProperty.call(hints, dashed)) return dashed;
    var parts = dashed.split('-');
    var base = parts[0];
    if (base === 'zh') {
      var region = parts.length > 1 ? parts[1].toUpperCase() : '';
      return region === 'TW' || region === 'HK' || region === 'MO' ? 'zh-TW' : 'zh-CN';
    }
    if (Object.prototype.hasOwnProperty.call(hints, base)) return base;
    return 'en-US';
  }
  var scale = typeof window.__OVERLAY_SCALE__ === 'number' ? window.__OVERLAY_SCALE__ : 1;
  var requested = window.__OVERLAY_LOCALE__ || document.documentElement.lang || navigator.language;
  var sel = document.getElementById('sel');
  document.getElementById('info').textContent = hints[resolveLocale(requested)];
  requestAnimationFrame(function () { document.body.classList.add('shown'); });

  var dragging = false, finished = false, emitted = false, startX = 0, startY = 0;
  function emit(result) {
    if (emitted) return;
    emitted = true;
    var bridge = window.__VELKORA__;
    if (!bridge) return;
    if (typeof bridge.emit === 'function') bridge.emit('screen-region-selected', result);
    else if (typeof bridge.invoke === 'function')
      bridge.invoke('event.emit', { event: 'screen-region-selected', payload: result }).catch(function () {});
  }
  function finish(result) {
    if (finished) return;
    finished = true;
    document.body.addEventListener('transitionend', function () { emit(result); }, { once: true });
    document.body.classList.add('done');
    setTimeout(function () { emit(result); }, 200);
  }
  function box(x, y) {
    sel.style.left = Math.min(startX, x) + 'px';
    sel.style.top = Math.min(startY, y) + 'px';
    sel.style.width = Math.abs(x - startX) + 'px';
    sel.style.height = Math.abs(y - startY) + 'px';
  }
  window.addEventListener('mousedown', function (e) {
    if (finished) return;
    startX = e.clientX; startY = e.clientY; dragging = true;
    sel.style.display = 'block';
    box(startX, startY);
  });
  window.addEventListener('mousemove', function (e) { if (dragging) box(e.clientX, e.clientY); });
  window.addEventListener('mouseup', function (e) {
    if (!dragging) return;
    dragging = false;
    var x = Math.round(Math.min(startX, e.clientX) * scale), y = Math.round(Math.min(startY, e.clientY) * scale);
    var w = Math.round(Math.abs(e.clientX - startX) * scale), h = Math.round(Math.abs(e.clientY - startY) * scale);
    finish(w > 2 && h > 2 ? { x: x, y: y, width: w, height: h } : null);
  });
  window.addEventListener('keydown', function (e) { if (e.key === 'Escape') finish(null); });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view screen_overlay_page() { return kScreenOverlayPage; }

// The request is left unnamed because nothing in it changes the answer: path, query and method all
// lead to the same page.
SchemeResponse screen_overlay_protocol(const SchemeRequest&) {
    SchemeResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}};
    // The response owns its body, so the page is copied for each request.
    response.body = std::string(kScreenOverlayPage);
    return response;
}

// The handler is a plain function without captured state, so the scheme has no lifetime to look
// after.
CustomScheme screen_overlay_custom_scheme() {
    return CustomScheme{std::string(screen_overlay_scheme), screen_overlay_protocol};
}

}  // namespace velkora::shell
