// Each page's head holds this marker; the build puts the one theme script in its place, inline,
// so it runs before the page's modules load.
export const THEME_BOOT_MARKER = "<script data-theme-boot></script>";

export function inlineThemeBoot(html: string, script: string): string {
  const at = html.indexOf(THEME_BOOT_MARKER);
  if (at < 0) {
    throw new Error("page has no theme script marker");
  }
  // A "</script" inside the script would end the element early.
  if (/<\/script/i.test(script)) {
    throw new Error("theme script must not contain a closing script tag");
  }
  return html.slice(0, at) + "<script>\n" + script + "</script>" + html.slice(at + THEME_BOOT_MARKER.length);
}
