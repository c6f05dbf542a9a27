// Whether an element is ready for an action, in one script: its box, whether it moved between
// two consecutive animation frames, whether it is enabled, displayed, in the viewport and what is
// at the point the action aims at, and that point. The checks are those of the single state
// scripts, answered together; enabled also counts a control that a disabled fieldset disables,
// which gets no mouse events either. A click also has the same script set up the press check.
#include <thread>
#include <tuple>

#include <boost/json/parse.hpp>

#include "element/element.hpp"
#include "element/script.hpp"
#include "element/script_call.hpp"
#include "platform/cdp/input.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;

namespace {

// A short name of a node for failure texts ("div#cover.a.b"), and the press check's parts.
//
// The press check listens, first in the capture phase of the element's window, for the next
// trusted press. Whether the press reached the element is read from the event's path (or, for an
// element in a closed shadow tree, which that path leaves out, from what its root has at the
// event's point). A press that missed is kept from the page: neither it nor the release and click
// events that follow it reach the page's listeners or default actions, so the click can be tried
// again without having acted on what was hit. A press that reached the element lets its release
// and click through wherever they go, noting whether they reached it: the page may have moved it,
// or put something over it, on the press.
//
// Whether an event reached a target: its path, or for a target in a closed shadow tree, what
// that tree's root has at the event's point. The press check and the hover check use it.
constexpr std::string_view kReachedByEvent =
    "const reachedBy = (e, target) => { if (e.composedPath().includes(target)) return true; "
    "const root = target.getRootNode(); if (root === target.ownerDocument || !root.elementFromPoint) return false; "
    "const at = root.elementFromPoint(e.clientX, e.clientY); return !!at && (at === target || target.contains(at)); }; ";
constexpr std::string_view kPressCheckParts =
    "const describe = n => { if (!n) return 'nothing'; "
    "if (n.nodeType !== 1) return String(n.nodeName || 'nothing').toLowerCase(); "
    "let s = n.localName; if (n.id) s += '#' + n.id; "
    "const c = typeof n.className === 'string' ? n.className.trim() : ''; "
    "if (c) s += '.' + c.split(/\\s+/).slice(0, 3).join('.'); "
    "return s.length > 80 ? s.slice(0, 77) + '...' : s; }; "
    "const KEY = '__quorvalePressCheck'; "
    "const TYPES = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'auxclick', 'dblclick', 'contextmenu']; ";
// Whether the document runs listeners: a sandboxed one without scripts runs none, nor timers.
constexpr std::string_view kListening =
    "const listening = () => { let heard = false; const probe = new EventTarget(); "
    "probe.addEventListener('probe', () => { heard = true; }); probe.dispatchEvent(new Event('probe')); return heard; }; ";

// args[0]: watch for motion; args[1]: frames may be used (2: the pair spans two frames);
// args[2]: the point to test: true the press point (3 px below the box's top edge and border,
// but no lower than the box's middle, which a thinner box ends above; 3 px below the shown top
// edge for a box taller than the viewport or than a box that clips it, whose top a scroll into
// view leaves above theirs, and the shown part's middle across for one wider than them; for an
// element that a rotation or skew tilts, whose edge need not pass there, the box's centre when
// the element is there and not at the first), [x, y] that offset from the box's top-left
// corner (rounded to the pixel the pointer goes to), else the centre held inside what is shown
// of the box; args[3]: arm the press check when ready there. An inline element broken over
// lines need not have a box at the press point or at the centre (its first line may start right
// of them): then the same point of the first of its boxes that it is at there (else of the first
// box in the viewport) is the one. Where an ancestor is hit instead, the element draws nothing
// there (a shape's box is not its outline, a clip-path cuts it) or takes no pointer events
// there (a child of it that does may, elsewhere): the nearest point of its shown
// box where it is hit, points on its shapes' outlines first, is the one. A shape that is a
// straight line across or down (a box of no height or no width) has its stroke in its box.
// The points of that search are a grid over the shown box and the middles of the element's
// descendants that take pointer events (a press on one reaches the element through it, however
// small it is), and only whole pixels, as the pointer goes to one: a hit test between two pixels
// finds what lies up to a pixel away, a child whose edge the press then misses.
// That search costs a few hundred hit tests when nothing of the element is hit anywhere, on
// every poll of a wait: it is left out for an element not displayed, whose look no action uses,
// and for one that nothing in it can be hit in (no pointer events, or not visible), unless it
// may hold a shadow tree that would say otherwise (HOSTS: what may have a closed or built-in one).
//
// The window's scroll offsets come with the box: a document that still scrolls (a key's smooth
// scroll runs on after the key and after a scroll into view) carries the element across the
// viewport while its page position stays.
//
// Without animations in the document, the box when asked shows the last frame drawn (and the
// page's changes since), and the box in the next animation frame makes the pair. With
// animations, whose state between frames need not be the last frame's, the pair is the box in two
// consecutive animation frames (of different frame times: a frame run again keeps its time, and
// its animations their state; its time may come back a few microseconds apart, so the two must
// be at least a millisecond apart). Movement driven by timers slower than the frames may not show
// across one: the press check catches a press that such movement made miss. A page that is not
// visible draws no frames: it answers at once, and the caller compares across calls instead, as
// it does for a frame that runs in another process and for a page that drew no frame for 500 ms
// (whose animations do not advance between frames).
constexpr std::string_view kReadinessBody =
    "const el = this; const watch = args[0], frames = args[1], press = args[2], wantArm = args[3]; "
    "const HOSTS = /^(article|aside|blockquote|body|div|footer|h[1-6]|header|main|nav|p|section|span|video|audio|select|details|object|embed|use)$/; "
    "const arm = () => { const win = window; let g = win[KEY]; "
    "if (!g) { g = {el: null, armed: false, record: null}; "
    "g.handler = e => { if (!e.isTrusted || !g.el) return; "
    "if (g.armed && (e.type === 'pointerdown' || e.type === 'mousedown')) { g.armed = false; const target = g.el; "
    "const reached = reachedBy(e, target); "
    "g.record = {reached, hit: reached ? '' : describe(e.target), up: null, click: null}; } "
    "else if (g.record && g.record.reached && g.record.up === null && (e.type === 'pointerup' || e.type === 'mouseup')) "
    "{ g.record.up = reachedBy(e, g.el) ? '' : describe(e.target); } "
    "else if (g.record && g.record.reached && g.record.up !== null && g.record.click === null && e.type === 'click') "
    "{ g.record.click = reachedBy(e, g.el) ? '' : describe(e.target); } "
    "if (g.record && !g.record.reached) { e.stopImmediatePropagation(); e.preventDefault(); } }; "
    "for (const t of TYPES) win.addEventListener(t, g.handler, true); "
    "Object.defineProperty(win, KEY, {value: g, configurable: true}); } "
    "g.el = el; g.armed = true; g.record = null; }; "
    "const tilted = () => { for (let n = el; n; n = n.assignedSlot || n.parentElement || (n.parentNode && n.parentNode.host) || null) { "
    "const s = window.getComputedStyle(n); if (s.rotate && s.rotate !== 'none') return true; "
    "if (s.transform && s.transform !== 'none') { const m = new DOMMatrixReadOnly(s.transform); "
    "if (!m.is2D || m.b !== 0 || m.c !== 0) return true; } } return false; }; "
    "const up = n => n.assignedSlot || n.parentElement || (n.parentNode && n.parentNode.host) || null; "
    "const reachable = () => { const walk = document.createTreeWalker(el, NodeFilter.SHOW_ELEMENT); let count = 0; "
    "for (let n = el; n; n = walk.nextNode()) { "
    "if (++count > 100 || n.shadowRoot || n.localName.includes('-') || HOSTS.test(n.localName)) return true; "
    "const s = window.getComputedStyle(n); if (s.pointerEvents !== 'none' && s.visibility === 'visible') return true; } "
    "return false; }; "
    "const shapesOf = (n, most) => n instanceof SVGGeometryElement ? [n] : n instanceof SVGElement ? "
    "Array.from(n.querySelectorAll('*')).filter(m => m instanceof SVGGeometryElement).slice(0, most) : []; "
    "const boxOf = () => { const r = el.getBoundingClientRect(); "
    "if ((r.width && r.height) || !(el instanceof SVGGraphicsElement) || el instanceof SVGSVGElement) return r; "
    "let l = Infinity, t = Infinity, rr = -Infinity, b = -Infinity; "
    "for (const s of shapesOf(el, 50)) { const st = window.getComputedStyle(s), sr = s.getBoundingClientRect(), m = s.getScreenCTM(); "
    "const half = st.stroke !== 'none' && m ? parseFloat(st.strokeWidth) * Math.sqrt(Math.abs(m.a * m.d - m.b * m.c)) / 2 : 0; "
    "if (!(half > 0) && !(sr.width && sr.height)) continue; const d = half > 0 ? half : 0; "
    "l = Math.min(l, sr.left - d); t = Math.min(t, sr.top - d); rr = Math.max(rr, sr.right + d); b = Math.max(b, sr.bottom + d); } "
    "return l < rr && t < b ? new DOMRect(l, t, rr - l, b - t) : r; }; "
    "const shownOf = (r, w, h) => { const s = {l: r.left, t: r.top, r: r.right, b: r.bottom, cutX: false, cutY: false}; "
    "const clip = (cl, ct, cr, cb, x, y) => { "
    "if (x) { if (r.width > cr - cl && (r.left < cl || r.right > cr)) s.cutX = true; s.l = Math.max(s.l, cl); s.r = Math.min(s.r, cr); } "
    "if (y) { if (r.height > cb - ct && (r.top < ct || r.bottom > cb)) s.cutY = true; s.t = Math.max(s.t, ct); s.b = Math.min(s.b, cb); } }; "
    "const html = document.documentElement; let pos = window.getComputedStyle(el).position; "
    "for (let n = up(el); n && n !== html; n = up(n)) { const cs = window.getComputedStyle(n); "
    "const holds = cs.transform !== 'none' || cs.perspective !== 'none' || cs.filter !== 'none' || /paint|strict|content|layout/.test(cs.contain) || /transform|perspective|filter/.test(cs.willChange); "
    "if (pos === 'fixed' ? !holds : pos === 'absolute' && cs.position === 'static' && !holds) continue; "
    "pos = cs.position; "
    "if ((cs.overflowX === 'visible' && cs.overflowY === 'visible') || (n === document.body && window.getComputedStyle(html).overflow === 'visible')) continue; "
    "if (/^(contents|inline|table-(row|column|header|footer).*)$/.test(cs.display)) continue; "
    "if (!(n instanceof HTMLElement || (n instanceof SVGSVGElement && !n.ownerSVGElement))) continue; "
    "const c = n.getBoundingClientRect(); "
    "if (n instanceof HTMLElement && (Math.abs(c.width - n.offsetWidth) > 0.5 || Math.abs(c.height - n.offsetHeight) > 0.5)) continue; "
    "const cl = c.left + n.clientLeft, ct = c.top + n.clientTop; "
    "clip(cl, ct, cl + n.clientWidth, ct + n.clientHeight, cs.overflowX !== 'visible', cs.overflowY !== 'visible'); } "
    "clip(0, 0, w, h, true, true); s.empty = !(s.l < s.r && s.t < s.b); return s; }; "
    "const sample = () => { const rect = boxOf(); if (!rect.width || !rect.height) { return null; } "
    "const scrollX = window.scrollX || document.documentElement.scrollLeft || 0; "
    "const scrollY = window.scrollY || document.documentElement.scrollTop || 0; "
    "const left = rect.left + scrollX, top = rect.top + scrollY; "
    "return [Math.abs(rect.right + scrollX - left), Math.abs(rect.bottom + scrollY - top), left, top, scrollX, scrollY]; }; "
    "const state = (first, second, framed) => { const rect = boxOf(); "
    "const box = !!(rect.width && rect.height); const style = window.getComputedStyle(el); "
    "const form = el instanceof HTMLFormElement; "
    "const displayed = Object.getOwnPropertyDescriptor(Node.prototype, 'isConnected').get.call(el) && "
    "!(style.visibility !== 'visible' || style.display === 'none' || (form ? Element.prototype.hasAttribute.call(el, 'hidden') : el.hidden)); "
    "const enabled = !(form ? false : el.disabled) && !(typeof el.matches === 'function' && el.matches(':disabled')); const root = el.getRootNode(); const active = root.activeElement; "
    "const focused = !!active && (active === el || el.contains(active)); "
    "let inViewport = false, covered = false, point = null, hit = null, armed = false; "
    "if (box) { const cx = rect.left + rect.width / 2; const cy = rect.top + rect.height / 2; "
    "const w = window.innerWidth, h = window.innerHeight; "
    "inViewport = cx >= 0 && cy >= 0 && cx <= w && cy <= h; "
    "let x = Math.min(Math.max(cx, 0), w - 1), y = Math.min(Math.max(cy, 0), h - 1); "
    "const sh = shownOf(rect, w, h); const inShown = (px, py) => px >= sh.l && px < sh.r && py >= sh.t && py < sh.b; "
    "if (press === true) { x = cx; y = rect.top + Math.min(el.clientTop + 3, rect.height / 2); "
    "if (!sh.empty && sh.cutY && !(y >= sh.t && y < sh.b)) y = sh.t + Math.min(3, (sh.b - sh.t) / 2); "
    "if (!sh.empty && sh.cutX && !(x >= sh.l && x < sh.r)) x = (sh.l + sh.r) / 2; } "
    "else if (Array.isArray(press)) { x = Math.round(rect.left + press[0]); y = Math.round(rect.top + press[1]); } "
    "else if (!sh.empty) { if (sh.cutX) x = Math.min(Math.max(x, sh.l), sh.r - 1); if (sh.cutY) y = Math.min(Math.max(y, sh.t), sh.b - 1); } "
    "const hits = new Map(); const hitAt = (px, py) => { const k = px + ',' + py; if (hits.has(k)) return hits.get(k); "
    "const h = root.elementFromPoint ? root.elementFromPoint(px, py) : document.elementFromPoint(px, py); hits.set(k, h); return h; }; "
    "const mine = n => !!n && (n === el || el.contains(n)); "
    "let at = hitAt(x, y); "
    "if (press === true && !mine(at) && tilted()) { const c = hitAt(cx, cy); if (mine(c)) { x = cx; y = cy; at = c; } } "
    "else if (!Array.isArray(press) && !mine(at)) { const boxes = Array.from(el.getClientRects()).filter(r => r.width && r.height); "
    "if (boxes.length > 1 && !boxes.some(r => x >= r.left && x < r.right && y >= r.top && y < r.bottom)) { "
    "const points = boxes.map(r => [r.left + r.width / 2, press ? r.top + Math.min(3, r.height / 2) : r.top + r.height / 2]) "
    ".filter(([px, py]) => px >= 0 && py >= 0 && px < w && py < h); "
    "const found = points.find(([px, py]) => mine(hitAt(px, py))) || points[0]; "
    "if (found) { [x, y] = found; at = hitAt(x, y); } } } "
    "if (!Array.isArray(press) && at && !mine(at) && !sh.empty && displayed) { let n = up(el); while (n && n !== at) n = up(n); "
    "if (n && reachable()) { const pts = []; "
    "for (const s of shapesOf(el, 8)) { let len = 0; try { len = s.getTotalLength(); } catch (e) {} const m = s.getScreenCTM(); "
    "if (!m || !(len > 0)) continue; for (const f of [0.5, 0.25, 0.75, 0.125, 0.375, 0.625, 0.875, 0.0625, 0.9375]) { "
    "const p = s.getPointAtLength(len * f); const q = new DOMPoint(p.x, p.y).matrixTransform(m); pts.push([q.x, q.y]); } } "
    "const cells = [], gw = (sh.r - sh.l) / 12, gh = (sh.b - sh.t) / 12; "
    "for (let i = 0; i < 12; i++) for (let j = 0; j < 12; j++) cells.push([sh.l + gw * (j + 0.5), sh.t + gh * (i + 0.5)]); "
    "const walk = document.createTreeWalker(el, NodeFilter.SHOW_ELEMENT); "
    "for (let n = walk.nextNode(), count = 0; n && count < 100; n = walk.nextNode(), count++) { const s = window.getComputedStyle(n); "
    "if (s.pointerEvents === 'none' || s.visibility !== 'visible') continue; "
    "for (const r of Array.from(n.getClientRects()).slice(0, 4)) if (r.width && r.height) cells.push([r.left + r.width / 2, r.top + r.height / 2]); } "
    "const away = ([px, py]) => Math.hypot(px - x, py - y); cells.sort((a, b) => away(a) - away(b)); "
    "const found = pts.concat(cells).map(([px, py]) => [Math.round(px), Math.round(py)])"
    ".find(([px, py]) => inShown(px, py) && mine(hitAt(px, py))); "
    "if (found) { [x, y] = found; at = hitAt(x, y); } } } "
    "if (press) inViewport = inViewport && x >= 0 && y >= 0 && x < w && y < h; "
    "point = [x, y]; "
    "covered = !!at && !mine(at); if (covered) hit = describe(at); "
    "if (wantArm && displayed && enabled && inViewport && !covered) { arm(); armed = true; } } "
    "const doc = el.ownerDocument; const win = doc ? doc.defaultView : null; "
    "return JSON.stringify({box, enabled, displayed, inViewport, covered, hit, point, focused, armed, listens: listening(), "
    "hidden: document.visibilityState !== 'visible', viewport: [window.innerWidth, window.innerHeight], "
    "top: !!win && win === win.top, first, second, framed}); }; "
    "const asked = watch ? sample() : null; "
    "if (!asked || !frames || document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') "
    "{ return state(asked, null, false); } "
    "const animated = typeof document.getAnimations !== 'function' || document.getAnimations().length > 0; "
    "return new Promise(resolve => { let first = animated ? null : asked, done = false; "
    "const finish = framed => { if (!done) { done = true; resolve(framed ? state(first, sample(), true) : state(asked, null, false)); } }; "
    "requestAnimationFrame(at => { if (first && frames !== 2) { finish(true); return; } if (!first) first = sample(); "
    "const next = then => { if (then - at >= 1) { finish(true); } else { requestAnimationFrame(next); } }; "
    "requestAnimationFrame(next); }); "
    "setTimeout(() => finish(false), 500); });";

// args: the press point in the element's viewport; whether the page runs no scripts of its own
// (nor the check's listeners, then). Removes the check and tells what it saw. Unseen in the top
// window, a listener of the page that ran before the check's may have kept the press from it:
// what is at the point now tells where it went, as it does in a browser that runs no scripts
// (which shows no :hover or :active either). Unseen in a frame that runs it, the press landed
// outside the frame. Where the check cannot listen otherwise (a sandboxed frame without scripts
// runs no listener, the check's included), the document's own states tell: a release that came
// to it ended the :active of the press and left :hover where it landed; a document the pointer
// is not in, or one still pressed, had its press or release go elsewhere (the frame moved, or
// the browser routed the input to the frame's parent, as it does while its hit-test data lags
// behind the frame), and no click came of it. A release that the check did not see after a press
// it saw reach the element is judged as an unseen press is; an element disabled since, which got
// no click, gets none. A release seen to reach the element with no click after it: the page took
// the element out of its document meanwhile, which ends the click (even where it was put back).
constexpr std::string_view kPressReadBody =
    "const g = window[KEY]; let record = null; "
    "if (g) { if (g.el === this) record = g.record; "
    "for (const t of TYPES) window.removeEventListener(t, g.handler, true); delete window[KEY]; } "
    "const listens = listening(); "
    "if (record && record.reached) { let up = record.up; "
    "if (!up && record.click === null && this.matches(':disabled')) return JSON.stringify({seen: false, reached: false, hit: '', disabled: true}); "
    "if (record.up === '' && record.click === null) return JSON.stringify({seen: false, reached: false, hit: '', noclick: true}); "
    "if (up === null) { if (window !== window.top) { up = \"something outside the element's frame\"; } else { const root = this.getRootNode(); "
    "const at = root.elementFromPoint ? root.elementFromPoint(args[0], args[1]) : document.elementFromPoint(args[0], args[1]); "
    "up = !!at && (at === this || this.contains(at)) ? '' : describe(at); } } "
    "const missed = up || record.click; "
    "if (missed) return JSON.stringify({seen: false, reached: false, hit: missed, release: true}); } "
    "if (record) return JSON.stringify({seen: true, reached: record.reached, hit: record.hit}); "
    "if (window !== window.top && !args[2] && listens) return JSON.stringify({seen: false, reached: false, hit: \"something outside the element's frame\"}); "
    "const root = this.getRootNode(); "
    "const at = root.elementFromPoint ? root.elementFromPoint(args[0], args[1]) : document.elementFromPoint(args[0], args[1]); "
    "const under = !!at && (at === this || this.contains(at)); "
    "if (listens || args[2]) return JSON.stringify({seen: false, reached: under, hit: under ? '' : describe(at)}); "
    "const outside = JSON.stringify({seen: true, reached: false, hit: \"something outside the element's frame\"}); "
    "if (!document.documentElement.matches(':hover') || this.matches(':active')) return outside; "
    "const reached = under && this.matches(':hover'); const hovered = document.querySelectorAll(':hover'); "
    "return JSON.stringify({seen: false, reached, hit: reached ? '' : describe(hovered[hovered.length - 1] || at)});";

// Between the press and its release, in a document that cannot listen: where the :active chain
// that the press set is (the element's, another element's, or none: it went to another document).
// The release ends it, but one whose release went elsewhere stays: the pointer must be on the
// element too, where the press left it, and in the document at all.
constexpr std::string_view kPressHeldBody =
    "let held = document.querySelectorAll(':active'); "
    "if (this.matches(':active') && this.matches(':hover')) return JSON.stringify({seen: false, reached: true, hit: ''}); "
    "if (!document.documentElement.matches(':hover')) held = []; "
    "if (!held.length) return JSON.stringify({seen: true, reached: false, hit: \"something outside the element's frame\"}); "
    "return JSON.stringify({seen: false, reached: false, hit: describe(held[held.length - 1])});";

// The hover check: in the capture phase of the element's window, the trusted mouseover and
// mousemove that a move fires (the latter even where the pointer already was) tell whether the
// pointer went onto the element or into it, read from the event's path as for the press. Where
// no such event came (the page runs no listeners, or the pointer went outside the element's
// frame), whether the element is under the pointer now (:hover) decides, a frame later where
// the document runs timers and frame callbacks: the browser may hand a move to the page with the
// next frame it draws. Reading removes the check.
constexpr std::string_view kHoverArmBody =
    "const KEY = '__quorvaleHoverCheck'; let g = window[KEY]; "
    "if (!g) { g = {el: null, reached: null}; "
    "g.handler = e => { if (!e.isTrusted || !g.el) return; const target = g.el; "
    "g.reached = !!g.reached || reachedBy(e, target); }; "
    "for (const t of ['mouseover', 'mousemove']) window.addEventListener(t, g.handler, true); "
    "Object.defineProperty(window, KEY, {value: g, configurable: true}); } "
    "g.el = this; g.reached = null; return true;";

// args[0]: the page runs no scripts (nor timers or frame callbacks): no waiting, nor where the
// document runs no listeners. Such a browser shows no :hover either: what is at the point the
// pointer went to (args[1], args[2], in the element's viewport) tells, as it does for a press.
constexpr std::string_view kHoverReadBody =
    "const KEY = '__quorvaleHoverCheck'; const el = this; const g = window[KEY]; "
    "const answer = () => { const seen = g && g.el === el ? g.reached : null; "
    "if (g) { for (const t of ['mouseover', 'mousemove']) window.removeEventListener(t, g.handler, true); delete window[KEY]; } "
    "if (seen !== null) return seen; if (!args[0]) return el.matches(':hover'); "
    "const root = el.getRootNode(); "
    "const at = root.elementFromPoint ? root.elementFromPoint(args[1], args[2]) : document.elementFromPoint(args[1], args[2]); "
    "return !!at && (at === el || el.contains(at)); }; "
    "if (!args[0] && g && g.el === el && g.reached === null && typeof requestAnimationFrame === 'function' && listening() && "
    "document.visibilityState === 'visible') { "
    "return new Promise(resolve => { let done = false; const finish = () => { if (!done) { done = true; resolve(answer()); } }; "
    "requestAnimationFrame(() => setTimeout(finish, 0)); setTimeout(finish, 200); }); } "
    "return answer();";

const std::string& readiness_script() {
    static const std::string script =
        std::string(kReachedByEvent) + std::string(kPressCheckParts) + std::string(kListening) + std::string(kReadinessBody);
    return script;
}

const std::string& hover_arm_script() {
    static const std::string script = std::string(kReachedByEvent) + std::string(kHoverArmBody);
    return script;
}

const std::string& press_read_script() {
    static const std::string script = std::string(kPressCheckParts) + std::string(kListening) + std::string(kPressReadBody);
    return script;
}

const std::string& hover_read_script() {
    static const std::string script = std::string(kListening) + std::string(kHoverReadBody);
    return script;
}

const std::string& press_held_script() {
    static const std::string script = std::string(kPressCheckParts) + std::string(kPressHeldBody);
    return script;
}

constexpr auto kUnframedPause = std::chrono::milliseconds(100);

QuorvaleError unexpected_value(const json::value& v) {
    return QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(element::json_text(v)));
}

Result<std::optional<element::BoxSample>> read_sample(const json::object& o, const char* name) {
    const auto* v = o.if_contains(name);
    if (!v || v->is_null()) return std::optional<element::BoxSample>{};
    if (!v->is_array() || v->as_array().size() != 6) return fail(unexpected_value(*v));
    element::BoxSample s{};
    double* out[6] = {&s.width, &s.height, &s.x, &s.y, &s.scroll_x, &s.scroll_y};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& c = v->as_array()[i];
        if (!c.is_number()) return fail(unexpected_value(*v));
        *out[i] = c.to_number<double>();
    }
    return std::optional<element::BoxSample>(s);
}

Result<bool> read_flag(const json::object& o, const char* name, std::string_view label) {
    const auto* v = o.if_contains(name);
    return element::value_as_bool(v ? *v : json::value(nullptr), label);
}

std::string read_text(const json::object& o, const char* name) {
    const auto* v = o.if_contains(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The script's JSON text as an object.
Result<json::object> parsed_object(const json::value& value) {
    if (!value.is_string()) return fail(unexpected_value(value));
    boost::system::error_code ec;
    json::value parsed = json::parse(value.as_string(), ec);
    if (ec) return fail(QuorvaleError::Serialization(settings::element_rect_corners_parse_failed_message(ec.message())));
    if (!parsed.is_object()) return fail(unexpected_value(parsed));
    return std::move(parsed.as_object());
}

Result<element::Readiness> look_once(const Element& e, element::LookRequest request) {
    // The browser hit-tests a frame that runs in a process of its own only some time after that
    // frame draws: its elements keep the comparison across calls, a pause apart. So do pages
    // without scripts, which never call an animation frame back.
    const auto session = e.cdp_element.page.session();
    const bool frames = !session.is_frame_session() && !session.scripts_disabled();
    const json::value use_frames = frames && request.two_frames ? json::value(2) : json::value(frames);
    auto value = e.run_action_js(readiness_script(),
                                 request.offset ? json::array{request.watch_motion, use_frames, json::array{request.offset->first, request.offset->second}, request.arm}
                       : json::array{request.watch_motion, use_frames, request.press_point, request.arm});
    if (!value) return fail(std::move(value.error()));
    auto parsed = parsed_object(*value);
    if (!parsed) return fail(std::move(parsed.error()));
    const auto& o = *parsed;
    element::Readiness r;
    for (auto [field, name, label] :
         {std::tuple{&r.box, "box", "has_rect"}, {&r.enabled, "enabled", "enabled"}, {&r.displayed, "displayed", "displayed"},
          {&r.in_viewport, "inViewport", "in_viewport"}, {&r.covered, "covered", "covered"},
          {&r.top_document, "top", "top frame"}, {&r.framed, "framed", "framed"}, {&r.hidden, "hidden", "hidden"},
          {&r.focused, "focused", "focused"}, {&r.armed, "armed", "armed"}, {&r.listens, "listens", "listens"}}) {
        auto flag = read_flag(o, name, label);
        if (!flag) return fail(std::move(flag.error()));
        *field = *flag;
    }
    auto first = read_sample(o, "first");
    if (!first) return fail(std::move(first.error()));
    auto second = read_sample(o, "second");
    if (!second) return fail(std::move(second.error()));
    r.first = *first;
    r.second = *second;
    if (const auto* p = o.if_contains("point"); p && !p->is_null()) {
        auto point = element::value_as_f64_pair(*p, "element viewport click point");
        if (!point) return fail(std::move(point.error()));
        r.point = *point;
    }
    if (const auto* v = o.if_contains("viewport"); v && !v->is_null()) {
        auto size = element::value_as_f64_pair(*v, "element viewport size");
        if (!size) return fail(std::move(size.error()));
        r.viewport = *size;
    }
    if (r.covered) r.hit = read_text(o, "hit");
    return r;
}

// A load of a new document began in the session (not a step within one document).
bool new_document_load(const cdp::Event& event) {
    if (event.method != "Page.frameStartedNavigating") return false;
    const auto* type = event.params().if_contains("navigationType");
    return !type || !type->is_string() || (type->as_string() != "sameDocument" && type->as_string() != "historySameDocument");
}

// Marks, in the stream of load starts, that the script has answered.
constexpr std::string_view kScriptAnswered = "quorvale.scriptAnswered";

// One of the library's scripts on the element, as run_action_js runs it, unless a load of a
// new document begins first in the session's own frame (none then): while such a load waits for
// its server the browser holds back what the session's renderer answers. The script, already
// sent, is left to run whenever the renderer gets it; its answer is dropped.
Result<std::optional<json::value>> read_unless_loading(const Element& e, std::string_view body, const json::array& args,
                                                       cdp::EventStream& loads) {
    auto declaration = element::build_js_invocation(body, args, false);
    if (!declaration) return fail(std::move(declaration.error()));
    using Reply = Result<cdp::CallResult>;
    auto reply = std::make_shared<std::optional<Reply>>();
    auto call = e.runtime->spawn(
        // Holds no handle of the runtime it runs on, which it may outlive for a moment.
        [](cdp::ElementHandle target, std::string declaration, std::uint64_t ms, std::shared_ptr<std::optional<Reply>> into,
           cdp::EventStream::Sender answered) -> platform::runtime::Task<void> {
            *into = co_await element::await_script_call(
                cdp::call_function_on(std::move(target), std::move(declaration), false, platform::runtime::milliseconds_saturating(ms)), ms);
            answered.push(cdp::Event{std::string(), std::string(kScriptAnswered), std::make_shared<const cdp::Json>()});
        }(e.cdp_element, std::move(*declaration), std::max<std::uint64_t>(e.js_timeout_ms, 1), reply, loads.sender()));
    // The answer is read only once it has been marked: the task may still be writing it else.
    enum class First { Answered, Loading, Ended };
    auto first = page::block_on(
        *e.runtime,
        [](cdp::EventStream* events, std::string root) -> platform::runtime::Task<Result<First>> {
            std::optional<First> first;
            while (!first) {
                auto event = co_await events->next();
                if (!event) first = First::Ended;
                else if (event->method == kScriptAnswered) first = First::Answered;
                else if (new_document_load(*event) && cdp::text_of(event->params(), "frameId") == root) first = First::Loading;
            }
            co_return *first;
        }(&loads, e.cdp_element.page.session().target_id()),
        "Element::run_action_js()");
    if (!first || *first != First::Answered) call.abort();
    if (!first) return fail(std::move(first.error()));
    if (*first == First::Loading) return std::optional<json::value>{};
    if (*first == First::Ended)
        return fail(page::page_operation_error("run script", cdp::Error::make(cdp::Error::Kind::SessionEnded, cdp::kSessionDetached)));
    auto& answer = **reply;
    if (!answer) return fail(std::move(answer.error()));
    if (answer->exception_details) return fail(QuorvaleError::JavaScript(cdp::exception_text(*answer->exception_details)));
    return std::optional<json::value>(answer->value ? std::move(*answer->value) : json::value(nullptr));
}

}  // namespace

namespace element {

Result<Readiness> read_readiness(const Element& e, LookRequest request) {
    auto look = look_once(e, request);
    if (!look || !look->hidden) return look;
    // Behind another tab: from now on the page draws as the one in front does.
    auto drawing = page::block_on(
        *e.runtime, run_element_page_future_with_cdp_timeout(cdp::keep_drawing(e.cdp_page), "keep drawing"),
        "keep drawing");
    if (!drawing) return fail(std::move(drawing.error()));
    return look_once(e, request);
}

namespace {

Result<PressSeen> press_seen(const json::value& value) {
    auto parsed = parsed_object(value);
    if (!parsed) return fail(std::move(parsed.error()));
    PressSeen seen;
    for (auto [field, name] : {std::pair{&seen.seen, "seen"}, {&seen.reached, "reached"}}) {
        auto flag = read_flag(*parsed, name, "press check");
        if (!flag) return fail(std::move(flag.error()));
        *field = *flag;
    }
    seen.hit = read_text(*parsed, "hit");
    // Told only where the release missed.
    for (auto [field, name] :
         {std::pair{&seen.release, "release"}, {&seen.disabled, "disabled"}, {&seen.no_click, "noclick"}}) {
        const auto* v = parsed->if_contains(name);
        *field = v && v->is_bool() && v->as_bool();
    }
    return seen;
}

}  // namespace

Result<PressSeen> read_press_check(const Element& e, std::pair<double, double> local_point, cdp::EventStream* loads) {
    const json::array args{local_point.first, local_point.second, e.cdp_element.page.session().scripts_disabled()};
    Result<json::value> value = json::value(nullptr);
    if (!loads) {
        value = e.run_action_js(press_read_script(), args);
    } else {
        auto answer = read_unless_loading(e, press_read_script(), args, *loads);
        if (!answer) return fail(std::move(answer.error()));
        if (!*answer) return PressSeen{true, true, {}, true};
        value = std::move(**answer);
    }
    if (!value) return fail(std::move(value.error()));
    return press_seen(*value);
}

Result<PressSeen> read_press_held(const Element& e, cdp::EventStream& loads) {
    auto answer = read_unless_loading(e, press_held_script(), json::array{}, loads);
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return PressSeen{true, true, {}, true};
    return press_seen(**answer);
}

Result<void> arm_hover_check(const Element& e) {
    auto armed = e.run_action_js(hover_arm_script());
    if (!armed) return fail(std::move(armed.error()));
    return {};
}

Result<std::optional<bool>> read_hover_check(const Element& e, std::pair<double, double> local_point, cdp::EventStream& loads) {
    const json::array args{e.cdp_element.page.session().scripts_disabled(), local_point.first, local_point.second};
    auto value = read_unless_loading(e, hover_read_script(), args, loads);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return std::optional<bool>{};
    auto reached = element::value_as_bool(**value, "hover check");
    if (!reached) return fail(std::move(reached.error()));
    return std::optional<bool>(*reached);
}

void drop_press_check(const Element& e) {
    auto declaration = build_js_invocation(press_read_script(), json::array{0, 0, false}, false);
    if (!declaration) return;
    cdp::Json params;
    params["functionDeclaration"] = std::move(*declaration);
    params["objectId"] = e.cdp_element.object_id;
    e.cdp_element.page.session().send_detached("Runtime.callFunctionOn", std::move(params));
}

Motion MotionWatch::judge(const Readiness& r) {
    if (!r.first) return Motion::Vanished;
    if (r.framed) {
        if (!r.second) return Motion::Vanished;
        return *r.second == *r.first ? Motion::Still : Motion::Moving;
    }
    // No frames: the sample of the previous pass, taken a pause ago, is the one to compare.
    if (kept_ && *kept_ == *r.first) return Motion::Still;
    kept_ = r.first;
    return Motion::Pause;
}

void MotionWatch::pause() { std::this_thread::sleep_for(kUnframedPause); }

Result<void> scroll_into_view(const Element& e) {
    return page::block_on(*e.runtime,
                          run_element_future_with_cdp_timeout(cdp::scroll_into_view(e.cdp_element), "scroll into view"),
                          "scroll into view");
}

}  // namespace element
}  // namespace quorvale
