/*
 * Produces the JavaScript that links a page with its host. The page script offers invoke and
 * listen; the relay script carries their messages to the bridge address by fetch and brings
 * replies back. The two meet through a MessageChannel whose second port the relay posts to the
 * window, so the page script's listener must be in place when that message is delivered.
 * event_dispatch_call makes the snippet that pushes an event through the relay, and
 * new_bridge_secret supplies a random hexadecimal text.
 */
#include "host/page_scripts.hpp"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/page_bridge.hpp"

namespace velkora::shell {

OsValues current_os_values() {
    OsValues values;
    struct utsname name {};
    // Only the architecture is read at run time; the other fields keep their defaults, and so does
    // this one if uname fails.
    if (uname(&name) == 0) values.arch = name.machine;
    return values;
}

namespace {

// Runs once, in the top window only. invoke numbers each call and parks its promise in `pending`;
// until the port arrives, messages wait in `queued` and are then sent in order. The first window
// message with the marker and exactly one port supplies that port, and later ones are left alone.
// A reply removes its entry before settling the promise, so a repeated reply does nothing. If
// postMessage throws, for instance on an argument that cannot be cloned, that call alone is
// rejected. The drag handler reads event.detail: 2 means the second press of a double click.
constexpr std::string_view page_api_body = R"JS(
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__VELKORA__')) return;

  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var port = null;
  var queued = [];

  function errorText(error) {
    return String(error && error.message !== undefined ? error.message : error);
  }
  function send(id, message) {
    try {
      port.postMessage(message);
    } catch (error) {
      var call = pending.get(id);
      pending.delete(id);
      if (call) call.reject(errorText(error));
    }
  }
  function onBridgeMessage(event) {
    var message = event.data;
    if (!message) return;
    if (typeof message.id === 'number') {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value === undefined ? null : message.value);
      else call.reject(String(message.error));
    } else if (typeof message.event === 'string') {
      listeners.forEach(function (listener, id) {
        if (listener.event !== message.event) return;
        try {
          listener.handler({ event: message.event, id: id, payload: message.payload });
        } catch (error) {
          console.error(error);
        }
      });
    }
  }
  window.addEventListener('message', function (event) {
    if (port || event.source !== window || !event.data || event.data.velkoraBridgePort !== true ||
        event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = onBridgeMessage;
    queued.splice(0).forEach(function (item) { send(item.id, item.message); });
  }, true);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message = { id: id, cmd: String(cmd), args: args === undefined ? {} : args };
      if (port) send(id, message);
      else queued.push({ id: id, message: message });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('event.listen', { event: event }).then(function (id) {
      listeners.set(id, { event: String(event), handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve(null);
        return invoke('event.unlisten', { event: String(event), eventId: id });
      };
    });
  }

  Object.defineProperty(window, '__VELKORA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, os: OS_VALUES }),
    writable: false, enumerable: false, configurable: false
  });

  // Outgoing links: a link that opens a new window, or one clicked with Ctrl or Shift, opens in the
  // system's handler when it leaves for the web, a mail address or a phone number.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.composedPath().find(function (node) {
      return node instanceof Element && node.localName === 'a' && typeof node.href === 'string';
    });
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var protocol;
    try { protocol = new URL(link.href).protocol; } catch (error) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(protocol) < 0) return;
    event.preventDefault();
    invoke('opener.open_url', { url: link.href }).catch(function (error) { console.error(error); });
  });

  // The title bar's drag regions.
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.target instanceof Element) ||
        !event.target.hasAttribute('data-velkora-drag-region')) return;
    event.preventDefault();
    var operation = event.detail === 2 ? 'window.internal_toggle_maximize' : 'window.start_dragging';
    invoke(operation, {}).catch(function (error) { console.error(error); });
  });
)JS";

// Keeps port1 and gives port2 to the page script. fetch is bound at the start, so replacing
// window.fetch later does not affect the relay. Arguments that JSON.stringify refuses, such as a
// cyclic object, are answered here without a request. The HTTP status is not consulted: the "ok"
// member of the reply body decides between value and error, and a body that is not JSON becomes
// "Malformed reply". The second callback of the last then covers a failed request, so the page's
// promise is rejected instead of staying pending.
constexpr std::string_view relay_body = R"JS(
  'use strict';
  if (window.top !== window) return;
  var post = window.fetch.bind(window);
  var channel = new MessageChannel();
  var port = channel.port1;
  port.onmessage = function (event) {
    var message = event.data;
    if (!message || typeof message.id !== 'number') return;
    var id = message.id;
    var text;
    try {
      text = JSON.stringify({ cmd: message.cmd, args: message.args });
    } catch (error) {
      port.postMessage({ id: id, ok: false, error: 'Arguments of ' + message.cmd + ' cannot be sent: ' + error.message });
      return;
    }
    post(BRIDGE_ADDRESS + '?document=' + encodeURIComponent(location.href),
         { method: 'POST', body: text, cache: 'no-store', credentials: 'omit' }).then(function (response) {
      return response.text();
    }).then(function (replyText) {
      var reply;
      try { reply = JSON.parse(replyText); } catch (error) { reply = { ok: false, error: 'Malformed reply' }; }
      port.postMessage(reply.ok ? { id: id, ok: true, value: reply.value }
                                : { id: id, ok: false, error: String(reply.error) });
    }, function (error) {
      port.postMessage({ id: id, ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  };
  Object.defineProperty(globalThis, '__velkoraRelay', {
    value: Object.freeze({
      dispatch: function (event, payload) { port.postMessage({ event: event, payload: payload }); return true; }
    })
  });
  window.postMessage({ velkoraBridgePort: true }, '*', [channel.port2]);
)JS";

}  // namespace

std::string page_api_script(const OsValues& os) {
    // nlohmann::json reads a list of pairs that each begin with a string as an object, so this
    // becomes {"platform": ..., "family": ...}.
    const nlohmann::json values = {{"platform", os.platform}, {"family", os.family}, {"type", os.type},
                                   {"arch", os.arch},         {"eol", os.eol},       {"exe_extension", os.exe_extension}};
    // The constant must stand in the same function as the body, which reads OS_VALUES when it
    // defines window.__VELKORA__. The enclosing function keeps the script's variables out of the
    // page's global scope.
    std::string script = "(function () {\n  var OS_VALUES = Object.freeze(" + script_literal(values) + ");\n";
    script += page_api_body;
    script += "})();\n";
    return script;
}

std::string bridge_relay_script(const std::string& bridge_address) {
    // script_literal adds the quotes and escapes the address. The relay appends "?document=" to
    // it, so the address must not bring a query of its own.
    std::string script = "(function () {\n  var BRIDGE_ADDRESS = " + script_literal(bridge_address) + ";\n";
    script += relay_body;
    script += "})();\n";
    return script;
}

// Sixteen random bytes become 32 hexadecimal digits.
std::string new_bridge_secret() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so each round requests only the rest,
    // starting after those already filled.
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        // A call interrupted by a signal is repeated; other errors throw, so no text is ever made
        // from a partly filled buffer.
        if (got > 0) filled += static_cast<std::size_t>(got);
        else if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string secret;
    for (const unsigned char byte : bytes) {
        // The high half goes first and leading zeros are kept: a byte of 0x0f gives "0f", which
        // keeps the length fixed.
        secret += digits[byte >> 4];
        secret += digits[byte & 15];
    }
    return secret;
}

// Event "tick" with payload {"n":1} gives __velkoraRelay.dispatch("tick", {"n":1}); and the relay
// posts it without an id, which is how the page script tells events from replies. A listener is
// entered only once event.listen has answered, so an event handled before that does not reach it.
std::string event_dispatch_call(std::string_view event, const std::string& payload_literal) {
    // The name is quoted here but the payload is inserted as it stands, so it must already be a
    // JavaScript expression, such as the result of script_literal.
    return "__velkoraRelay.dispatch(" + script_literal(std::string(event)) + ", " + payload_literal + ");";
}

}  // namespace velkora::shell
