// Set-up of every page test. happy-dom's Web Animations reject an animation the motion library
// cancels (a page left mid-move) where browsers let it go: without them the library draws its
// motions on its own frame loop, as it does in browsers that lack them.
if (typeof Element !== "undefined") {
  delete (Element.prototype as { animate?: unknown }).animate;
}
