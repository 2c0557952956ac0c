// Assist script of the certificate manager's application pages: evaluated in the first
// child frame, where the bridge object "mv" is available.
(function () {
  if (typeof mv === "undefined" || !mv.NLog) return;
  mv.NLog("assist.js loaded: " + document.location.href);
})();
