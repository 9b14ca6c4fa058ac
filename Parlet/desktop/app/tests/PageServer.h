// A web server on 127.0.0.1 for the browser tests on Wayland desktops.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlet::app {

// A web server on 127.0.0.1 for Firefox: it serves a page with a textarea that posts "text:", a
// number and its text at each input event, and notes what is posted and the paths asked for. Served from the Qt event
// loop, which the test pumps.
class PageServer {
 public:
  PageServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(*socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          buffers_.erase(socket);
          socket->deleteLater();
        });
      }
    });
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  std::vector<std::string> notes;  // each posted body, oldest first
  std::vector<std::string> paths;  // each path asked for with GET, decoded
  // The textarea's text at its last input event; nothing before the first. The posts may overtake
  // one another: each is numbered.
  std::optional<std::string> text() const {
    std::optional<std::string> last;
    long lastNumber = -1;
    for (const std::string& note : notes) {
      const std::size_t colon = note.find(':', 5);
      if (note.rfind("text:", 0) != 0 || colon == std::string::npos) continue;
      const long number = std::stol(note.substr(5, colon - 5));
      if (number > lastNumber) {
        lastNumber = number;
        last = note.substr(colon + 1);
      }
    }
    return last;
  }

 private:
  void serve(QTcpSocket& socket) {
    QByteArray& buffer = buffers_[&socket];
    buffer += socket.readAll();
    for (;;) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = buffer.left(end);
      qsizetype length = 0;
      for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
      if (buffer.size() < end + 4 + length) return;
      const QByteArray body = buffer.mid(end + 4, length);
      buffer.remove(0, end + 4 + length);
      const QList<QByteArray> request = head.left(head.indexOf('\r')).split(' ');
      if (request.value(0) == "POST") {
        notes.push_back(body.toStdString());
        socket.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      const QByteArray path = request.value(1);
      paths.push_back(QUrl::fromPercentEncoding(path).toStdString());
      const QByteArray page = path == "/" ? QByteArray(kPage) : QByteArray("<!doctype html><title>landed</title>");
      socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                   QByteArray::number(page.size()) + "\r\n\r\n" + page);
    }
  }

  static constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>page</title>
<textarea id="area" autofocus></textarea>
<script>
const area = document.getElementById("area");
let inputs = 0;
area.addEventListener("input", () => fetch("/note", {method: "POST", body: "text:" + inputs++ + ":" + area.value}));
area.focus();
fetch("/note", {method: "POST", body: "ready"});
</script>
)";
  std::map<QTcpSocket*, QByteArray> buffers_;
  QTcpServer server_;  // goes first, with its connections
};

}  // namespace parlet::app
