
def test_listener_home(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/frames/cross.html?other=" + fixture_server.other_url("").rstrip("/")))
    frame = page.frame("#xo", timeout_ms=5000)
    lis = page.listen(); lis.start(["/api/cross"])
    child = "/frames/cross_child.html?"
    for link, address in (("#go-home", fixture_server.url(child)), ("#go-away", fixture_server.other_url(child)), ("#go-home", fixture_server.url(child))):
        frame.find("css:" + link).click()
        wait_until(lambda: answers(lambda: (frame.url() or "").startswith(address) and frame.find_all("css:#load") != []))
        frame.find("css:#load").click()
        print(link, timed(lambda: lis.wait(5000).url))
    lis.stop(); page.close()
