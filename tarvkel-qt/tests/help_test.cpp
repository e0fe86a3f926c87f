// The help window and the HTML text browser against a local HTTPS server.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QHash>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QPixmap>
#include <QTextDocument>
#include <QUrlQuery>
#include <memory>

#include "browserwindow.h"
#include "helpserver.h"
#include "htmltextbrowser.h"
#include "test_support.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/wait.h"

using tarvkel_test::waitFor;

namespace {

// A small HTTPS server on 127.0.0.1: one request per connection.
class HttpsServer : public QObject {
public:
    // The defaults describe a successful reply with an empty body.
    struct Answer {
        int status = 200;
        QByteArray body;
        bool silent = false;  // accept and never answer
    };

    explicit HttpsServer(const testbed::TestCertificates& certs) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(QString::fromStdString(certs.localhost.cert_path)));
        QFile key(QString::fromStdString(certs.localhost.key_path));
        key.open(QIODevice::ReadOnly);
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        // The server asks its clients for no certificate; the client's check of the server is what
        // the tests exercise.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &HttpsServer::accept);
        // Port 0 lets the system pick a free port, so the tests depend on no fixed number. SetUp
        // checks that listening worked by asking for the port.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }
    QUrl base() const { return QUrl(QString("https://127.0.0.1:%1").arg(port())); }
    // The key is the path alone, without a query. A second call for the same path replaces the
    // earlier answer, which tests use to change the reply midway.
    void answer(const QString& path, Answer a) { m_answers[path] = std::move(a); }
    QList<QUrl> requests;

private:
    void accept() {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // A request may arrive in pieces. The handler's copies of the pointer keep this buffer
            // alive as long as the connection to readyRead exists.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                // The blank line that ends the headers has not arrived yet; the next readyRead
                // continues from what is buffered.
                if (end < 0) return;
                // "GET /a?x=1 HTTP/1.1" splits into three parts, of which the second, "/a?x=1", is
                // resolved against the base. A malformed line gives an empty part instead of an
                // access out of range.
                const QList<QByteArray> line = buffer->left(buffer->indexOf("\r\n")).split(' ');
                const QUrl url = base().resolved(QUrl(QString::fromLatin1(line.value(1))));
                // Recorded before the answer is chosen, so silent and unknown paths count as
                // requests too.
                requests << url;
                const Answer a = m_answers.value(url.path(), Answer{404, "missing", false});
                // The socket stays open without a byte sent, which leaves it to the client to give
                // up.
                if (a.silent) return;
                QByteArray reply = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: text/html\r\n";
                reply +=
                    "Content-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
                socket->write(reply);
                // Closing waits until the written reply has been sent, and the disconnected signal
                // then frees the socket.
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QSslServer m_server;
    QHash<QString, Answer> m_answers;
};

// Each test gets its own server, user data folder and offline pages, while one set of certificates
// serves the whole suite. HelpServer and BrowserWindow keep their settings outside the fixture, so
// SetUp sets them anew and a test may change them without restoring them.
class Help : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_certDir = new QTemporaryDir();
        m_certs = new testbed::TestCertificates();
        ASSERT_TRUE(m_certs->generate(m_certDir->path().toStdString()));
    }
    static void TearDownTestSuite() {
        delete m_certs;
        delete m_certDir;
    }
    void SetUp() override {
        tarvkel_test::setUpLibrary(m_userData.path());
        m_server = std::make_unique<HttpsServer>(*m_certs);
        ASSERT_NE(m_server->port(), 0);
        HelpServer::setBaseUrl(m_server->base());
        HelpServer::setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(m_certs->caPath())));
        // The limit of 64 KiB is what the 200 KiB body in FailingDownloadsLeaveNoFile runs into.
        HelpServer::setMaxDownloadBytes(64 * 1024);
        // Long enough that a slow machine does not fall back offline by accident; the test of the
        // timeout itself sets a shorter one.
        BrowserWindow::setQueryTimeout(10000);
        // Offline pages: <root>/<lang>/<link>.
        QDir(m_offline.path()).mkpath("enu");
        QDir(m_offline.path()).mkpath("ger");
        writeFile(m_offline.path() + "/enu/restore.html", "<html><body><p>Offline restore help</p></body></html>");
        writeFile(m_offline.path() + "/ger/restore.html", "<html><body><p>Offline Hilfe</p></body></html>");
    }
    // The setting would otherwise outlive the server and name a port that nobody serves any more.
    void TearDown() override { HelpServer::setBaseUrl(QUrl()); }

    static void writeFile(const QString& path, const QByteArray& data) {
        QFile f(path);
        // A failure here leaves only this function: the test is marked as failed but goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    HelpContext context(const QString& lang) const {
        HelpContext c;
        c.lang = lang;
        c.offlineRoot = m_offline.path();
        c.link = "restore.html";
        c.section = "recovery";
        return c;
    }

    static QTemporaryDir* m_certDir;
    static testbed::TestCertificates* m_certs;
    QTemporaryDir m_userData;
    QTemporaryDir m_offline;
    std::unique_ptr<HttpsServer> m_server;
};
QTemporaryDir* Help::m_certDir = nullptr;
testbed::TestCertificates* Help::m_certs = nullptr;

QString shown(const BrowserWindow& w) { return w.textBrowser()->toPlainText(); }

TEST_F(Help, LanguageMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Besides the renamed codes, the table covers languages that fall back to English and codes
    // that stay as they are. "DEU" comes back unchanged because the mapping is case-sensitive.
    for (const Case& c :
         {Case{"deu", "ger"}, Case{"esn", "spn"}, Case{"fra", "fre"}, Case{"ptb", "enu"}, Case{"dan", "enu"},
          Case{"tha", "enu"}, Case{"cht", "cht"}, Case{"enu", "enu"}, Case{"DEU", "DEU"}}) {
        EXPECT_EQ(HelpWindow::mapLanguage(c.in), c.out) << c.in;
    }
}

TEST_F(Help, OnlinePageFromTheHelpHost) {
    m_server->answer("/cgi/knowledgebase/", {200, "<html><body><h1>Online help</h1></body></html>"});
    HelpWindow window(context("deu"));
    ASSERT_TRUE(waitFor([&] { return shown(window).contains("Online help"); }, 10000));
    ASSERT_EQ(m_server->requests.size(), 1);
    const QUrlQuery q(m_server->requests[0]);
    EXPECT_EQ(m_server->requests[0].path(), "/cgi/knowledgebase/");
    EXPECT_EQ(q.queryItemValue("action"), "findHelpFile");
    EXPECT_EQ(q.queryItemValue("section"), "recovery");
    // The context says "deu", so the mapped code has to be the one that is sent.
    EXPECT_EQ(q.queryItemValue("lang"), "ger");
    EXPECT_EQ(q.queryItemValue("link"), "restore.html");
    EXPECT_EQ(q.queryItemValue("unique"), "tarvelon_utility_help");
    EXPECT_EQ(q.queryItemValue("version"), "1.0");
    // The items go in this order, empty ones too.
    HelpWindow plain{HelpContext()};
    // The count includes the first window's single request, so 2 means that the second window has
    // asked.
    ASSERT_TRUE(waitFor([&] { return m_server->requests.size() == 2; }, 10000));
    // Looking items up by name would hide both their order and a missing empty item, so whole
    // lists are compared.
    QStringList keys;
    QStringList values;
    for (const auto& [k, v] : QUrlQuery(m_server->requests[1]).queryItems()) {
        keys << k;
        values << v;
    }
    EXPECT_EQ(keys, (QStringList{"action", "section", "lang", "link", "unique", "version"}));
    EXPECT_EQ(values, (QStringList{"findHelpFile", "", "", "", "tarvelon_utility_help", "1.0"}));
}

TEST_F(Help, OfflineWhenTheHostFails) {
    // A server error, a refused connection and an untrusted certificate all end offline.
    m_server->answer("/cgi/knowledgebase/", {500, "broken"});
    {
        HelpWindow window(context("deu"));
        // The German text shows that the fallback uses the mapped folder, not only that it
        // happens.
        ASSERT_TRUE(waitFor([&] { return shown(window).contains("Offline Hilfe"); }, 10000));
        EXPECT_EQ(window.offlineFolder(), m_offline.path() + "/ger");
        EXPECT_EQ(window.textBrowser()->searchPaths(), QStringList{m_offline.path() + "/ger"});
    }
    {
        QTcpServer closed;
        // Listening and closing again yields a port that was free a moment ago, so a connection to
        // it is refused.
        closed.listen(QHostAddress::LocalHost, 0);
        const quint16 port = closed.serverPort();
        closed.close();
        HelpServer::setBaseUrl(QUrl(QString("https://127.0.0.1:%1").arg(port)));
        HelpWindow window(context("ptb"));
        ASSERT_TRUE(waitFor([&] { return shown(window).contains("Offline restore help"); }, 10000));
    }
    {
        HelpServer::setBaseUrl(m_server->base());
        HelpServer::setCaCertificates({});
        // The host would now answer successfully, so offline text can only come from the
        // certificate being refused.
        m_server->answer("/cgi/knowledgebase/", {200, "<p>should not show</p>"});
        HelpWindow window(context("enu"));
        ASSERT_TRUE(waitFor([&] { return shown(window).contains("Offline restore help"); }, 10000));
    }
}

TEST_F(Help, OfflineWithinABoundedWaitWithoutBlocking) {
    m_server->answer("/cgi/knowledgebase/", {200, {}, true});
    // Replaces the 10 seconds from SetUp and has to be set before the window sends its request.
    BrowserWindow::setQueryTimeout(400);
    QElapsedTimer clock;
    clock.start();
    HelpWindow window(context("enu"));
    // The bound lies below the 400 ms timeout, so a constructor that waited for the silent host
    // would fail it.
    EXPECT_LT(clock.elapsed(), 300) << "the request leaves without waiting for the answer";
    // The event loop keeps turning while the host is silent.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    ASSERT_TRUE(waitFor([&] { return shown(window).contains("Offline restore help"); }, 5000));
    // The offline page must not come before the timeout has passed; the 50 ms below 400 allow for
    // imprecise timers.
    EXPECT_GE(clock.elapsed(), 350);
    // A loop blocked for the wait would give at most one late tick; a loaded
    // machine may give fewer than the wait's 20 ticks, but more than one.
    EXPECT_GE(ticks, 2);
}

TEST_F(Help, OnlyTheHelpHostOverHttps) {
    // No help host: offline at once, nothing asked.
    HelpServer::setBaseUrl(QUrl());
    {
        HelpWindow window(context("enu"));
        ASSERT_TRUE(waitFor([&] { return shown(window).contains("Offline restore help"); }));
    }
    tarvkel_test::WarningCatcher warnings;
    // The address and port are the server's own, so the scheme alone is the reason for the
    // refusal, which also logs exactly one warning.
    HelpServer::setBaseUrl(QUrl(QString("http://127.0.0.1:%1").arg(m_server->port())));
    EXPECT_TRUE(HelpServer::baseUrl().isEmpty());
    EXPECT_EQ(warnings.messages().size(), 1);
    HelpServer::setBaseUrl(m_server->base());
    // Each address below differs from this one in a single respect: the scheme, the host name, the
    // port or added user information. "localhost" is refused although it reaches the same machine,
    // because hosts are compared as written, and a missing port means 443.
    EXPECT_TRUE(HelpServer::isAllowed(m_server->base().resolved(QUrl("/a.png"))));
    EXPECT_FALSE(HelpServer::isAllowed(QUrl(QString("http://127.0.0.1:%1/a.png").arg(m_server->port()))));
    EXPECT_FALSE(HelpServer::isAllowed(QUrl(QString("https://localhost:%1/a.png").arg(m_server->port()))));
    EXPECT_FALSE(HelpServer::isAllowed(QUrl("https://127.0.0.1/a.png")));
    EXPECT_FALSE(HelpServer::isAllowed(QUrl(QString("https://u:p@127.0.0.1:%1/a.png").arg(m_server->port()))));

    // A plain browser window asked for another address stays empty and asks nobody.
    BrowserWindow browser;
    browser.reload(QUrl("https://example.invalid/page"));
    // The refusal is answered by a queued call: once it has run the window has done all it will.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(browser).isEmpty());
    // Covers the whole test: the window without a help host has not reached the server either.
    EXPECT_TRUE(m_server->requests.isEmpty());
}

class CountingBrowser : public HtmlTextBrowser {
public:
    int reloads = 0;
    void reload() override {
        // Counts first and then does the real work, so a test can wait for a number of reloads and
        // still see the resulting page.
        ++reloads;
        HtmlTextBrowser::reload();
    }
};

// Builds a plain red square in memory, so tests can recognise the image again by its size and
// colour.
QByteArray pngBytes(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return data;
}

TEST_F(Help, BrowserDownloadsImagesBelowTheBase) {
    const QString folder = HtmlTextBrowser::imageFolder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.endsWith("/image"));
    // Others and the group may neither read nor write the folder above the images. The mask leaves
    // out the execute bits, so those are not checked.
    EXPECT_EQ(QFileInfo(QFileInfo(folder).absolutePath()).permissions() &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
    // Files left from before would make the checks for existence meaningless.
    QFile::remove(folder + "/pic.png");
    QFile::remove(folder + "/before.png");
    m_server->answer("/help/img/pic.png", {200, pngBytes(8)});
    const QString base = m_server->base().toString() + "/help/";
    // The image before the base tag and the one in an upper-case tag are not expected to be
    // fetched, while the last one appears twice. Of four image tags, one address remains.
    const QString page = "<html><head><img src=\"img/before.png\"><base href=\"" + base +
                         "\"></head><body><p>Page</p><img src=\"img/pic.png\"><IMG src=\"img/caps.png\">"
                         "<img src=\"img/pic.png\"></body></html>";
    CountingBrowser browser;
    browser.setText(page);
    EXPECT_EQ(browser.baseUrl(), base);
    EXPECT_EQ(browser.searchPaths().value(0), folder);
    EXPECT_EQ(browser.downloads().keys(), QStringList{base + "img/pic.png"}) << "one download for two tags";
    ASSERT_TRUE(waitFor([&] { return browser.reloads == 1; }, 10000));
    EXPECT_TRUE(browser.downloads().isEmpty());
    EXPECT_TRUE(QFile::exists(folder + "/pic.png"));
    EXPECT_FALSE(QFile::exists(folder + "/before.png"));
    ASSERT_EQ(m_server->requests.size(), 1);
    EXPECT_EQ(m_server->requests[0].path(), "/help/img/pic.png");
    // A second reload could still be waiting in the queue; this turn of the loop would deliver it
    // before the count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(browser.reloads, 1) << "exactly one reload per download";
    EXPECT_TRUE(browser.toPlainText().contains("Page"));
    // The page names the image as "img/pic.png", and the page shows it.
    const QVariant raw = browser.document()->resource(QTextDocument::ImageResource, QUrl("img/pic.png"));
    // The document keeps a loaded image as a pixmap.
    const QImage decoded = raw.typeId() == QMetaType::QPixmap  ? raw.value<QPixmap>().toImage()
                           : raw.typeId() == QMetaType::QImage ? raw.value<QImage>()
                                                               : QImage::fromData(raw.toByteArray());
    ASSERT_FALSE(decoded.isNull()) << "the downloaded image is what the page shows";
    // Size and colour match what pngBytes(8) made, so a placeholder for a broken image would not
    // pass.
    EXPECT_EQ(decoded.size(), QSize(8, 8));
    EXPECT_EQ(decoded.pixelColor(4, 4), QColor(Qt::red));
}

TEST_F(Help, ImagesFetchedPerPageAreBounded) {
    const QString base = m_server->base().toString() + "/help/";
    QString page = "<html><head><base href=\"" + base + "\"></head><body>";
    // The names are all different, so the bound is reached by counting images and not by merging
    // duplicates.
    for (int i = 0; i < 3 * HtmlTextBrowser::kMaxImagesPerPage; ++i)
        page += QString("<img src=\"img/n%1.png\">").arg(i);
    page += "</body></html>";
    tarvkel_test::WarningCatcher warnings;
    HtmlTextBrowser browser;
    browser.setText(page);
    // Checked straight after setText, with no wait in between in which finished downloads could
    // leave the list. The warning comes once for the page, not once for each image left out.
    EXPECT_EQ(browser.downloads().size(), HtmlTextBrowser::kMaxImagesPerPage);
    EXPECT_EQ(warnings.count(
                  QString("Help page names more images than are fetched: %1").arg(HtmlTextBrowser::kMaxImagesPerPage)),
              1);
}

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const QString& prefix) {
    // Linux lists one folder per thread here, with the thread's name in "comm", cut to 15
    // characters; a longer prefix would never match. A thread that ends between the listing and
    // the open is simply not counted.
    int n = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && QString::fromLatin1(comm.readAll()).startsWith(prefix)) ++n;
    }
    return n;
}

// A page closed while its images are still coming takes its network threads
// with it at once: one left running would outlive the application and touch
// its torn-down TLS back end.
TEST_F(Help, APageClosedWithDownloadsInFlightLeavesNoNetworkThread) {
    // Silent answers keep both downloads open for as long as the test needs them.
    m_server->answer("/help/img/slow1.png", {200, {}, true});
    m_server->answer("/help/img/slow2.png", {200, {}, true});
    // The process may already have such threads from elsewhere, so the checks compare with this
    // number and not with zero.
    const int before = threadsNamed("QNetworkAccess");
    {
        // The inner scope ends the browser's life while its downloads are still running, which is
        // the moment under test.
        HtmlTextBrowser browser;
        browser.setText("<html><head><base href=\"" + m_server->base().toString() +
                        "/help/\"></head><body><img src=\"img/slow1.png\"><img src=\"img/slow2.png\"></body></html>");
        // Both requests have reached the server, so the threads are known to be at work before the
        // browser goes.
        ASSERT_TRUE(waitFor([&] { return m_server->requests.size() == 2; }));
        EXPECT_GT(threadsNamed("QNetworkAccess"), before);
    }
    // No turn of the event loop in between, as when the application ends; a
    // stopped thread may take a moment more to leave the process's task list.
    EXPECT_TRUE(testbed::waitUntil([&] { return threadsNamed("QNetworkAccess") == before; }))
        << threadsNamed("QNetworkAccess") << " network threads left";
}

TEST_F(Help, PlainTextAndPagesWithoutBaseStartNothing) {
    CountingBrowser browser;
    browser.setText("just words");
    EXPECT_EQ(browser.toPlainText(), "just words");
    // A relative image address cannot be resolved without a base, so there is nothing to fetch.
    browser.setText("<html><body><img src=\"x.png\"></body></html>");
    EXPECT_TRUE(browser.downloads().isEmpty());
    EXPECT_TRUE(browser.baseUrl().isEmpty());
    // Nothing was started: a turn of the loop delivers no reload.
    QCoreApplication::processEvents();
    EXPECT_EQ(browser.reloads, 0);
    EXPECT_TRUE(m_server->requests.isEmpty());
}

TEST_F(Help, FailingDownloadsLeaveNoFile) {
    const QString folder = HtmlTextBrowser::imageFolder();
    for (const char* name : {"missing.png", "huge.png", "slow.png", "other.png"})
        QFile::remove(folder + "/" + name);
    // The body is about three times the download limit set in SetUp. "missing.png" gets no answer
    // of its own and so meets the server's 404.
    m_server->answer("/h/huge.png", {200, QByteArray(200 * 1024, 'x')});
    const QString base = m_server->base().toString() + "/h/";
    // Another host, and a name that would leave the folder, are never fetched.
    const QString page = "<html><base href=\"" + base +
                         "\"><img src=\"missing.png\"><img src=\"huge.png\">"
                         "<img src=\"../..\"><img src=\"/..\"></html>";
    CountingBrowser browser;
    browser.setText(page);
    // Four tags give two downloads: the two names that end in ".." are dropped before anything
    // starts.
    EXPECT_EQ(browser.downloads().size(), 2);
    // A failed download leads to a reload as well, so two failures give two.
    ASSERT_TRUE(waitFor([&] { return browser.reloads == 2; }, 10000));
    EXPECT_FALSE(QFile::exists(folder + "/missing.png"));
    EXPECT_FALSE(QFile::exists(folder + "/huge.png"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).filter("download").size(), 0) << "no partial file";

    // Used directly, without a browser that would filter addresses first: the downloader itself
    // has to refuse a foreign host, report -1 and still send its finished signal exactly once.
    ImageDownloader other(folder + "/other.png", "https://example.invalid/other.png");
    QSignalSpy done(&other, &ImageDownloader::sigDownloadFinish);
    other.start();
    ASSERT_TRUE(waitFor([&] { return other.isFinished(); }));
    EXPECT_EQ(other.result(), -1);
    EXPECT_EQ(done.count(), 1);
    EXPECT_FALSE(QFile::exists(folder + "/other.png"));
}

TEST_F(Help, DownloadReplacesASymlinkInsteadOfFollowingIt) {
    const QString folder = HtmlTextBrowser::imageFolder();
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.path() + "/victim";
    writeFile(victim, "keep me");
    QFile::remove(folder + "/link.png");
    // The link takes the very name the download will be saved under, so writing through it would
    // change the file elsewhere.
    ASSERT_TRUE(QFile::link(victim, folder + "/link.png"));
    m_server->answer("/l/link.png", {200, pngBytes(4)});
    // The image folder's name is "image", so this roundabout path leads back to the same folder
    // and the same link.
    ImageDownloader d(folder + "/../image/link.png", m_server->base().toString() + "/l/link.png");
    d.start();
    ASSERT_TRUE(waitFor([&] { return d.isFinished(); }, 10000));
    EXPECT_EQ(d.result(), 0);
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), "keep me");
    // The name now belongs to a regular file of the image's size, while the file the link pointed
    // to still has its old content.
    EXPECT_FALSE(QFileInfo(folder + "/link.png").isSymLink());
    EXPECT_EQ(QFileInfo(folder + "/link.png").size(), pngBytes(4).size());
}

TEST_F(Help, PlainBrowserWindowStaysEmptyOnFailure) {
    m_server->answer("/page", {404, "nope"});
    BrowserWindow browser;
    auto* manager = browser.findChild<QNetworkAccessManager*>();
    ASSERT_NE(manager, nullptr);
    // A failure changes nothing visible in a plain window, so the test watches the window's own
    // network manager to learn when the reply has arrived.
    QSignalSpy replies(manager, &QNetworkAccessManager::finished);
    browser.reload(m_server->base().resolved(QUrl("/page")));
    ASSERT_TRUE(waitFor([&] { return m_server->requests.size() == 1; }, 10000));
    // The failed reply has reached the window.
    ASSERT_TRUE(waitFor([&] { return replies.count() == 1; }, 10000));
    EXPECT_TRUE(shown(browser).isEmpty());
    m_server->answer("/page", {200, "<p>Hello</p>"});
    // Without an argument the last address is asked again. The same window then shows the page, so
    // the earlier failure has left it usable.
    browser.reload();
    ASSERT_TRUE(waitFor([&] { return shown(browser).contains("Hello"); }, 10000));
}

}  // namespace
