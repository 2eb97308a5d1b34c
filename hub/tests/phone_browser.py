"""Headless Chromium at a phone's width, for the tests that use the web
remote as a person would: Debian's chromium, chromium-driver and
python3-selenium."""

import os
import shutil
import sys
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False
BROWSER_THERE = (HAVE_SELENIUM and os.access(CHROMIUM, os.X_OK)
                 and os.access(CHROMEDRIVER, os.X_OK))


def require_browser_in_ci(test_name):
    """Where the browser packages belong (CI), their absence is a failure."""
    if not BROWSER_THERE and os.environ.get("CI"):
        sys.exit("%s: chromium, chromium-driver and python3-selenium are "
                 "needed" % test_name)


class PhoneBrowser:
    """One headless Chromium with a phone's viewport and a fresh profile;
    the browser's console is kept for the test to read."""

    def __init__(self, width=390, height=844):
        self.profile = tempfile.mkdtemp(prefix="lampsrv-web-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # No traffic of the browser's own leaves the machine.
        for arg in ("--headless=new", "--disable-dev-shm-usage",
                    "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--no-proxy-server",
                    "--user-data-dir=" + self.profile):
            options.add_argument(arg)
        if os.geteuid() == 0:  # Chromium's sandbox will not start as root
            options.add_argument("--no-sandbox")
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height,
                              "pixelRatio": 1}})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(options=options,
                                       service=Service(CHROMEDRIVER))
        self.width = width

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def until(self, predicate, timeout, failure):
        """predicate()'s first true value within `timeout` seconds, else an
        AssertionError with failure()'s text."""
        try:
            return WebDriverWait(self.driver, timeout, 0.05).until(
                lambda _: predicate())
        except TimeoutException:
            raise AssertionError(failure())

    def tile(self, code):
        return self.driver.find_element(By.CSS_SELECTOR,
                                        '.tile[data-code="%s"]' % code)

    def state_of(self, code):
        return self.tile(code).find_element(By.CSS_SELECTOR,
                                            ".state-text").text
