"""The page by keyboard alone, in the real window of the test build under an X
server of its own, with WebDriver's key actions: Tab from the top walks every
enabled button and the details box in reading order, each ringed; the details
box scrolls by key; Enter and Space press a button."""
import unittest

import support
from support import wait_for

TAB, ENTER, SPACE, PAGE_DOWN = "\ue004", "\ue007", "\ue00d", "\ue00f"

# Where the start-up is: both cards rendered and the buttons let go once it is done.
START_UP = """
const text = (id) => document.getElementById(id)?.textContent ?? null;
return { codex: document.querySelector('.status-summary')?.dataset.status ?? null, codexTitle: text('status-title'),
         busy: document.getElementById('prepare')?.disabled ?? null, claudeTitle: text('claude-title'),
         claudeFolder: !(document.getElementById('claude-folder')?.hidden ?? true), notice: text('notice') };"""


def started(page):
    return page["codex"] not in (None, "loading") and page["busy"] is False and page["claudeFolder"]


# What Tab should reach, in document order: every shown, enabled button, the
# details box when shown, and the links. A hidden element has no boxes.
REACHABLE = """
return [...document.querySelectorAll('button, a[href], #details')]
  .filter((element) => element.getClientRects().length > 0 && !element.disabled)
  .map((element) => element.id || element.textContent.trim());"""

# The focused element's name and its outline.
FOCUSED = """
const element = document.activeElement;
const style = getComputedStyle(element);
return { name: element.id || element.textContent.trim(),
         ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} ${style.outlineOffset}` };"""

RING = "solid 2px rgb(72, 168, 239) 2px"


class KeyboardWalk(unittest.TestCase):
    """One start of a new user's window: nothing prepared, so the details box
    lists every file of the bundle, more than it shows at once."""

    @classmethod
    def setUpClass(cls):
        cls.x = support.XServer()
        cls.sandbox = support.Sandbox()
        cls.driver = None
        try:
            cls.driver = support.WebDriver(support.TEST_PROGRAM, cls.sandbox, cls.sandbox.environment(cls.x.display),
                                           "keyboard")
            cls.wait_for_start_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def wait_for_start_up(cls):
        # On a loaded machine (load 48 on 8 cores) the start-up was seen to end
        # 22 to 31 s after the session, the first script answering only after
        # 16 s. A start-up that does not end says where it stood.
        seen = []

        def done():
            seen.append(cls.driver.script(START_UP))
            return started(seen[-1])
        try:
            wait_for(done, timeout=60, interval=0.2, what="the page's start-up")
        except AssertionError as failure:
            raise AssertionError(f"{failure}; the page showed {seen[-1] if seen else 'nothing'}") from None

    @classmethod
    def tearDownClass(cls):
        failure = support.close_session(cls.driver) if cls.driver else None
        cls.x.stop()
        cls.sandbox.remove()
        if failure:
            raise AssertionError(failure)

    def press(self, key):
        self.driver.request("POST", self.driver.session_path("/actions"), {"actions": [
            {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def focus(self, element_id):
        self.driver.script("document.getElementById(arguments[0]).focus();", element_id)

    def test_tab_walks_every_enabled_button_and_the_details_box_in_reading_order(self):
        reachable = self.driver.script(REACHABLE)
        self.assertEqual(reachable, ["details", "prepare", "claude-prepare", "copy-mcp", "verify", "update", "logs",
                                     "Конфиденциальность"], "a new user's page")
        # A press on the header, which takes no focus, puts the walk at the top.
        self.driver.click("h1")
        walk = []
        for _ in reachable:
            self.press(TAB)
            walk.append(self.driver.script(FOCUSED))
        self.assertEqual([stop["name"] for stop in walk], reachable)
        self.assertEqual({stop["name"]: stop["ring"] for stop in walk}, {name: RING for name in reachable})

    def test_the_details_box_scrolls_by_key(self):
        box = self.driver.script("const d = document.getElementById('details');"
                                 "return { height: d.clientHeight, content: d.scrollHeight, top: d.scrollTop };")
        self.assertGreater(box["content"], box["height"], "the list is longer than its box")
        self.assertEqual(box["top"], 0)
        self.focus("details")
        self.press(PAGE_DOWN)
        wait_for(lambda: self.driver.script("return document.getElementById('details').scrollTop > 0;"),
                 what="the details box to scroll")

    def test_enter_presses_a_button(self):
        # The journal button hands the log folder to the system opener.
        self.focus("logs")
        self.press(ENTER)
        logs = str(self.sandbox.app_data / "marketplace" / ".brelix-installer" / "logs")
        wait_for(lambda: logs in self.sandbox.opened(), what="the opener to receive the log folder")

    def test_space_presses_a_button(self):
        # The copy button answers in the Claude card, whether or not the
        # clipboard took the address.
        self.focus("copy-mcp")
        self.press(SPACE)
        notice = wait_for(lambda: self.driver.script(
            "const n = document.getElementById('claude-notice'); return !n.hidden && n.textContent;"),
            what="the Claude notice")
        self.assertRegex(notice, r"^(Адрес MCP скопирован|Не удалось скопировать автоматически)")


if __name__ == "__main__":
    unittest.main()
