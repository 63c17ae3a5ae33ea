// SPDX-License-Identifier: Apache-2.0
// diagctl and a message broker: the broker's URL and password file, then a
// real Mosquitto (support/Broker.h) with diagctl recording (no daemon: error
// records) or the publisher in process. Each case waits for what it expects.
#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Fleet.h"
#include "Mqtt.h"
#include "ToolLog.h"
#include "support/Broker.h"
#include "support/Sandbox.h"

namespace diagctl {
namespace {

using testsupport::Broker;
using testsupport::Watcher;

TEST(MqttOptions, BrokerUrls) {
    const struct {
        const char *url, *host;
        int port;
        bool tls;
    } cases[] = {
        {"mqtt://broker.lab", "broker.lab", 1883, false},
        {"mqtts://broker.lab", "broker.lab", 8883, true},
        {"mqtt://10.0.0.7:1884/", "10.0.0.7", 1884, false},
        {"mqtts://[::1]:8884", "::1", 8884, true},
        {"mqtt://[::1]", "::1", 1883, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        BrokerOptions o;
        std::string error;
        ASSERT_TRUE(ParseBrokerUrl(c.url, &o, &error)) << error;
        EXPECT_EQ(o.host + ":" + std::to_string(o.port), c.host + (":" + std::to_string(c.port)));
        EXPECT_EQ(o.tls, c.tls);
    }
    for (const char *url :
         {"mqtt://broker.lab:0", "mqtt://broker.lab:65536", "mqtt://broker.lab:-1",
          "mqtt://broker.lab:", "mqtt://broker.lab:18x3", "mqtt://user:secret@broker.lab",
          "mqtt://", "mqtt://[::1", "mqtt://[nothing]:1883", "mqtt://broker lab",
          "mqtt://broker.lab/path", "http://broker.lab", "broker.lab:1883"}) {
        SCOPED_TRACE(url);
        BrokerOptions o;
        std::string error;
        EXPECT_FALSE(ParseBrokerUrl(url, &o, &error));
        EXPECT_NE(error, "");
    }
}

TEST(MqttOptions, PasswordFiles) {
    const std::string dir = testsupport::MakeTempDir("mqtt-password");
    auto file = [&](const char *name, const std::string &text, mode_t mode) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    mkfifo((dir + "/fifo").c_str(), 0600);
    const struct {
        std::string path;
        const char *password;  // nullptr: refused
        bool warned;
    } cases[] = {
        {file("plain", "s3cret\n", 0600), "s3cret", false},
        {file("crlf", "s3cret\r\nsecond line\n", 0600), "s3cret", false},
        {file("no-newline", "s3cret", 0600), "s3cret", false},
        {file("shared", "s3cret\n", 0644), "s3cret", true},
        {file("empty", "", 0600), nullptr, false},
        {file("blank-first", "\ns3cret\n", 0600), nullptr, false},
        {file("huge", std::string(8192, 'x'), 0600), nullptr, false},
        // A FIFO would block the reader for ever; a directory has no text.
        {dir + "/fifo", nullptr, false},
        {dir, nullptr, false},
        {dir + "/missing", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string password, error, warning;
        const bool ok = ReadPasswordFile(c.path, &password, &error, &warning);
        ASSERT_EQ(ok, c.password != nullptr) << error;
        if (ok) {
            EXPECT_EQ(password, c.password);
        }
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
    }
}

// The record messages only (not the host's status), as topic and payload.
std::vector<Watcher::Message> Records(const std::vector<Watcher::Message> &all) {
    std::vector<Watcher::Message> out;
    for (const auto &m : all)
        if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/status") != 0)
            out.push_back(m);
    return out;
}

HostStatus StatusOf(const Watcher::Message &m) {
    HostStatus s;
    std::string why;
    EXPECT_TRUE(ParseHostStatus(m.payload, &s, &why)) << why << ": " << m.payload;
    return s;
}

class MqttRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = broker_.Start();
        if (!why.empty()) GTEST_SKIP() << why;
        tmp_ = testsupport::MakeTempDir("mqtt-record");
        // No daemon there: every request is an error record.
        mkdir((tmp_ + "/pps").c_str(), 0755);
    }

    // An in-process publisher for host, started.
    std::unique_ptr<MqttPublisher> Publisher(const std::string &host, std::size_t queue = 1000) {
        PublisherOptions po;
        std::string error;
        EXPECT_TRUE(ParseBrokerUrl(broker_.url(), &po.broker, &error)) << error;
        po.broker.retry_min_s = 0.05;
        po.broker.retry_max_s = 0.2;
        po.host = host;
        po.queue = queue;
        auto publisher = std::make_unique<MqttPublisher>(po);
        EXPECT_TRUE(publisher->Start(&error)) << error;
        return publisher;
    }

    std::vector<std::string> Diagctl(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {DIAGCTL_BIN,   "record", "--pps",
                                         tmp_ + "/pps", "--mqtt", broker_.url()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    Broker broker_;
    std::string tmp_;
};

// A host goes online before its records, offline after them; each record
// arrives in order on its topic, byte for byte the file's line. A recorder
// that ends or is stopped (SIGTERM cuts a long sleep short) says so; one that
// dies is marked offline by its last will. The state stays retained.
TEST_F(MqttRecord, RecordsAndTheHostsStateReachTheBroker) {
    const struct {
        const char *prefix, *qos, *every;
        int signal;  // 0: four rounds, then the recorder ends
        const char *reason;
    } cases[] = {
        {"diagctl", "1", "0.01", 0, "stopped"},
        {"lab/bench-3", "0", "0.01", 0, "stopped"},
        {"diagctl", "1", "0.01", SIGKILL, "connection lost"},
        {"diagctl", "1", "60", SIGTERM, "stopped"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string host = "car-" + std::to_string(++n), file = tmp_ + "/" + host + ".jsonl";
        const std::string status_topic = std::string(c.prefix) + "/" + host + "/status";
        SCOPED_TRACE(status_topic + " qos " + c.qos + " " + c.reason);
        Watcher watcher(broker_.port(), std::string(c.prefix) + "/" + host + "/#");
        std::vector<std::string> args = {"--every", c.every, "--topic-prefix", c.prefix,
                                         "--qos",   c.qos,   "--host-name",    host,
                                         "-o",      file};
        if (c.signal == 0) args.insert(args.end(), {"--count", "4"});
        args.insert(args.end(), {"identity", "bearer", "nitz"});
        testsupport::Child rec;
        rec.Start(Diagctl(args), "", tmp_ + "/err");
        if (c.signal == 0) {
            ASSERT_EQ(rec.Wait(30000), 0) << testsupport::ReadFile(tmp_ + "/err");
        } else {
            ASSERT_TRUE(watcher.WaitFor(1));
            EXPECT_EQ(rec.Stop(c.signal), c.signal == SIGKILL ? SIGKILL : 0) << "ended at once";
        }
        ASSERT_TRUE(watcher.WaitFor([&](const std::vector<Watcher::Message> &m) {
            return m.size() >= 2 && m.back().topic == status_topic &&
                   m.back().payload.find("offline") != std::string::npos;
        })) << broker_.log();
        const std::vector<Watcher::Message> all = watcher.messages();
        EXPECT_EQ(all.front().topic, status_topic);
        EXPECT_TRUE(StatusOf(all.front()).online);
        EXPECT_EQ(StatusOf(all.back()).reason, c.reason);
        if (c.signal == 0) {
            const std::vector<Watcher::Message> records = Records(all);
            ASSERT_EQ(records.size(), 12u);
            const char *commands[] = {"identity", "bearer", "nitz"};
            std::string sent;
            for (std::size_t i = 0; i < records.size(); i++) {
                EXPECT_EQ(records[i].topic,
                          std::string(c.prefix) + "/" + host + "/" + commands[i % 3]);
                EXPECT_FALSE(records[i].retained);
                sent += records[i].payload + "\n";
            }
            EXPECT_EQ(sent, testsupport::ReadFile(file));
        }
        Watcher later(broker_.port(), status_topic);
        ASSERT_TRUE(later.WaitFor(1));
        EXPECT_TRUE(later.messages()[0].retained);
        EXPECT_EQ(StatusOf(later.messages()[0]).reason, c.reason);
    }
}

// The broker dies with records flowing and comes back: what the recorder
// published while it was gone waits in the queue, and only what did not
// fit there (the oldest) is lost, counted. The watcher keeps a session
// that the broker saved, so it misses nothing the broker took.
TEST_F(MqttRecord, ABrokerRestartLosesOnlyTheQueueOverflow) {
    Watcher watcher(broker_.port(), "diagctl/#", "restart-watcher");
    ASSERT_TRUE(broker_.Save());

    const std::unique_ptr<MqttPublisher> publisher = Publisher("car-9", 5);
    auto publish = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i <= to; i++)
            publisher->Publish("identity", "{\"n\":" + std::to_string(i) + "}");
    };
    auto until = [&](const std::function<bool(const PublisherStats &)> &done) {
        for (int i = 0; i < 2000 && !done(publisher->stats()); i++) usleep(10000);
        return done(publisher->stats());
    };

    ASSERT_TRUE(until([](const PublisherStats &s) { return s.connected; }));
    // One at a time: a burst of more than the queue's 5 would overflow it.
    for (uint64_t i = 1; i <= 9; i++) {
        publish(i, i);
        ASSERT_TRUE(until([i](const PublisherStats &s) { return s.delivered == i; }));
    }
    broker_.Kill();
    ASSERT_TRUE(until([](const PublisherStats &s) { return !s.connected; }));
    publish(10, 29);
    EXPECT_EQ(publisher->stats().dropped, 15u);
    EXPECT_EQ(publisher->stats().waiting, 5u);
    ASSERT_EQ(broker_.Start(), "");

    ASSERT_TRUE(until([](const PublisherStats &s) { return s.delivered == 14; }));
    ASSERT_TRUE(watcher.WaitFor(
        [](const std::vector<Watcher::Message> &m) { return Records(m).size() >= 14; }));
    std::vector<std::string> got;
    for (const auto &m : Records(watcher.messages()))
        if (got.empty() || got.back() != m.payload) got.push_back(m.payload);  // QoS 1 may repeat
    std::vector<std::string> want;
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 25, 26, 27, 28, 29})
        want.push_back("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(got, want);
    const PublisherStats end = publisher->Stop(5);
    EXPECT_EQ(end.dropped, 15u);
    EXPECT_EQ(end.waiting, 0u);
    EXPECT_EQ(end.connects, 2u);
}

// diagctl serve --mqtt shows what recorders publish, host by host, and
// leaves out what a hostile publisher sends beside it: a record too large
// to take (the broker is told not to send it), one under a topic that
// does not fit, and a lie.
TEST_F(MqttRecord, ServeShowsEachHostAndNothingElse) {
    testsupport::Child serve;
    serve.Start({DIAGCTL_BIN, "serve", "--mqtt", broker_.url(), "--listen", "127.0.0.1:0"},
                tmp_ + "/serve.out", tmp_ + "/serve.err");
    int port = 0;
    std::string token;
    for (int i = 0; i < 1000 && port == 0; i++) {
        const std::string out = testsupport::ReadFile(tmp_ + "/serve.out");
        const std::size_t at = out.find("http://127.0.0.1:"), mark = out.find("#token=");
        if (at != std::string::npos && mark != std::string::npos && out.back() == '\n') {
            port = atoi(out.c_str() + at + 17);
            token = out.substr(mark + 7, out.size() - mark - 8);
        }
        if (port == 0) usleep(10000);
    }
    ASSERT_NE(port, 0) << testsupport::ReadFile(tmp_ + "/serve.err");
    // The index's hosts (none while it cannot be read).
    auto index = [&] {
        rapidjson::Document d;
        httplib::Client client("127.0.0.1", port);
        client.set_bearer_token_auth(token.c_str());
        httplib::Result r = client.Get("/api/v1/screens");
        if (!r || d.Parse(r->body.c_str()).HasParseError() || !d.HasMember("hosts"))
            d.Parse("{\"hosts\":[]}");
        return d;
    };
    // The hostile publisher's online state shows once serve has subscribed.
    const std::unique_ptr<MqttPublisher> evil = Publisher("evil");
    for (int i = 0; i < 1000 && index()["hosts"].Empty(); i++) usleep(20000);
    ASSERT_EQ(index()["hosts"].Size(), 1u);
    for (const char *host : {"car-1", "car-2"}) {
        testsupport::Child rec;
        rec.Start(
            Diagctl({"--every", "0.01", "--host-name", host, "--count", "1", "identity", "nitz"}),
            "", tmp_ + "/err");
        ASSERT_EQ(rec.Wait(30000), 0) << testsupport::ReadFile(tmp_ + "/err");
    }
    evil->Publish("identity", "{\"time\":\"" + std::string(kMaxRecordBytes + 10, 'x') + "\"}");
    evil->Publish("identity", "{\"command\":\"identity\",\"pwned\":true}");
    evil->Publish("identity/../nitz", "{}");
    for (int i = 0; i < 12; i++) evil->Publish("nitz", "{\"lie\":" + std::to_string(i) + "}");
    evil->Stop(10);

    auto ended = [](const rapidjson::Document &d) {
        return d["hosts"].Size() >= 3 && d["hosts"][2]["state"] == "offline";
    };
    rapidjson::Document d = index();
    for (int i = 0; i < 1000 && !ended(d); i++, usleep(20000)) d = index();
    ASSERT_TRUE(ended(d) && d["fleet"].GetBool());
    std::vector<std::string> names;
    for (const auto &h : d["hosts"].GetArray()) {
        names.push_back(h["name"].GetString());
        std::size_t records = 0;
        for (const auto &r : h["records"].GetArray()) records += r.IsNull() ? 0 : 1;
        // evil is known by its state alone: none of its records was taken.
        EXPECT_EQ(records, names.back() == "evil" ? 0u : 2u) << names.back();
        EXPECT_STREQ(h["state"].GetString(), "offline");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"car-1", "car-2", "evil"}));
    serve.Stop(SIGTERM);
    const std::string log = testsupport::ReadFile(tmp_ + "/serve.err");
    EXPECT_NE(log.find("refused a message on diagctl/evil/identity"), std::string::npos) << log;
    // Past the first ten, the rest are counted, and the count is not lost
    // when serve stops before a minute is up.
    EXPECT_NE(log.find("serve: refused 3 more messages from the broker (the last on "
                       "diagctl/evil/nitz"),
              std::string::npos)
        << log;
}

// A broker that announces a packet of 256 MiB (the most MQTT can say) and
// goes on sending it: serve (MQTT 5, which told the broker its largest
// packet) and record (MQTT 3.1.1) each take little of it, drop the
// connection, and take the next connection's honest messages again.
TEST(MqttLyingBroker, AHugePacketEndsItsConnectionUnread) {
    using testsupport::LyingBroker;
    const std::string topic = "diagctl/evil/identity";
    const uint64_t offered = 64 << 20;
    const int kHonest = 8;
    for (const bool subscriber : {true, false}) {
        SCOPED_TRACE(subscriber ? "serve" : "record");
        std::atomic<uint64_t> sent{0};
        std::atomic<bool> cut{false};
        const std::string name = std::string(1, '\0') + static_cast<char>(topic.size()) + topic;
        LyingBroker broker([&](int n, int fd) {
            if (n == 1) {
                const std::string chunk(65536, 'x');
                if (!LyingBroker::Send(fd, LyingBroker::PublishHeader(268435455) + name))
                    return true;
                while (sent < offered && LyingBroker::Send(fd, chunk)) sent += chunk.size();
                cut = sent < offered;
                return true;
            }
            // Then honest messages, each as large as a record may be, more
            // than the bound in all. MQTT 5 puts the length of the
            // properties (none) after the topic.
            const std::string rest = name + (subscriber ? std::string(1, '\0') : "") +
                                     std::string(kMaxRecordBytes - 100, 'r');
            for (int i = 0; i < kHonest; i++)
                LyingBroker::Send(fd, LyingBroker::PublishHeader(rest.size()) + rest);
            return false;
        });
        BrokerOptions o;
        std::string error;
        ASSERT_TRUE(ParseBrokerUrl(broker.url(), &o, &error)) << error;
        o.retry_min_s = o.retry_max_s = 0.05;
        std::mutex mu;
        std::vector<std::string> got;
        MqttSubscriber sub(o, "diagctl/+/+", kMaxRecordBytes,
                           [&](const std::string &t, const std::string &payload) {
                               std::lock_guard<std::mutex> lock(mu);
                               got.push_back(t + " " + std::to_string(payload.size()));
                           });
        PublisherOptions po;
        po.broker = o;
        po.host = "car-1";
        MqttPublisher pub(po);
        ASSERT_TRUE(subscriber ? sub.Start(&error) : pub.Start(&error)) << error;
        for (int i = 0; i < 2000 && broker.accepted() < 2; i++) usleep(10000);
        ASSERT_EQ(broker.accepted(), 2);
        EXPECT_TRUE(cut) << sent << " bytes taken";
        EXPECT_LT(sent, offered / 2);
        if (!subscriber) continue;
        for (int i = 0; i < 2000 && sub.oversized() + got.size() < kHonest + 1; i++) usleep(10000);
        sub.Stop();
        EXPECT_EQ(sub.oversized(), 1u);
        EXPECT_EQ(got, std::vector<std::string>(
                           kHonest, topic + " " + std::to_string(kMaxRecordBytes - 100)));
    }
}

// A broker that sends MQTT 5 packets whose properties lie (a length past
// the packet's end, an unknown property, a value out of its range, a
// string running off its section): each connection that carries one is
// dropped before libmosquitto reads it (it would abort the whole process
// on some), and the next connection's honest record is taken.
TEST(MqttLyingBroker, LyingPropertiesEndTheirConnectionNotTheProcess) {
    using testsupport::LyingBroker;
    const std::string topic = "diagctl/evil/identity";
    const std::string name = std::string(1, '\0') + static_cast<char>(topic.size()) + topic;
    const std::string lies[] = {
        std::string("\x01\x7f", 2),                  // a property the length does not cover
        std::string("\x02\x7f\x00", 3),              // no such property
        std::string("\x02\x01\x07", 3),              // a payload format indicator of 7
        std::string("\x04\x03\x00\x09\x41", 5),      // a content type longer than its section
        std::string("\x05\x0b\x80\x80\x80\x80", 6),  // a subscription id of five bytes
    };
    for (const std::string &lie : lies) {
        SCOPED_TRACE(testing::PrintToString(lie));
        LyingBroker broker([&](int n, int fd) {
            const std::string props = n == 1 ? lie : std::string(1, '\0');
            const std::string rest = name + props + "payload";
            LyingBroker::Send(fd, LyingBroker::PublishHeader(rest.size()) + rest);
            return n < 2;
        });
        BrokerOptions o;
        std::string error;
        ASSERT_TRUE(ParseBrokerUrl(broker.url(), &o, &error)) << error;
        o.retry_min_s = o.retry_max_s = 0.05;
        std::atomic<int> got{0};
        MqttSubscriber sub(o, "diagctl/+/+", kMaxRecordBytes,
                           [&](const std::string &t, const std::string &payload) {
                               if (t == topic && payload == "payload") got++;
                           });
        ASSERT_TRUE(sub.Start(&error)) << error;
        for (int i = 0; i < 2000 && got == 0; i++) usleep(10000);
        sub.Stop();
        EXPECT_EQ(got, 1) << "the honest record of the second connection, and only it";
    }
}

// A broker that accepts each connection and drops it at once: the waits
// between tries keep doubling (they start again from the shortest only
// after a connection that held), and past the first three such
// connections the log counts them instead of naming each.
TEST(MqttLyingBroker, AFlappingBrokerIsTriedLessOftenAndLoggedBriefly) {
    using testsupport::LyingBroker;
    LyingBroker broker([](int n, int fd) {
        if (n == 7) {  // holds for 3 s, far longer than stable_s
            struct pollfd p = {fd, 0, 0};
            poll(&p, 1, 3000);
        }
        return n < 8;
    });
    const std::string dir = testsupport::MakeTempDir("mqtt-flap"), log = dir + "/log";
    ASSERT_TRUE(toollog::SetTarget(log));
    PublisherOptions po;
    std::string error;
    ASSERT_TRUE(ParseBrokerUrl(broker.url(), &po.broker, &error)) << error;
    po.broker.retry_min_s = 0.01;
    po.broker.retry_max_s = 0.08;
    po.broker.stable_s = 0.5;
    po.host = "car-1";
    {
        MqttPublisher pub(po);
        ASSERT_TRUE(pub.Start(&error)) << error;
        // The eighth connection is the last; the tries after it are refused.
        for (int i = 0;
             i < 2000 && testsupport::ReadFile(log).find("cannot connect") == std::string::npos;
             i++)
            usleep(10000);
        pub.Stop(0);
    }
    toollog::SetTarget("-");
    const std::string text = testsupport::WithoutLogStamps(testsupport::ReadFile(log));
    std::vector<std::string> waits;
    const std::regex wait("reconnecting in ([0-9.]+) s");
    for (std::sregex_iterator it(text.begin(), text.end(), wait), end; it != end; ++it)
        waits.push_back((*it)[1]);
    EXPECT_EQ(waits, (std::vector<std::string>{"0.01", "0.02", "0.04", "0.01", "0.02"})) << text;
    const std::regex connected("mqtt: connected to ");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), connected), {}), 5)
        << text;
    EXPECT_NE(text.find("3 more connections to 127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(broker.accepted(), 8);
}

// TLS and credentials as a user gives them, against a broker that takes
// only TLS clients with a password: what connects delivers its record,
// what does not is told why and delivers nothing; options that cannot
// work together are refused before anything starts.
TEST(MqttSecure, TlsAndPasswordsAsGiven) {
    Broker broker;
    const std::string dir = broker.dir();
    if (access("/usr/bin/openssl", X_OK) != 0 || access("/usr/bin/mosquitto_passwd", X_OK) != 0)
        GTEST_SKIP() << "no openssl or mosquitto_passwd";
    // A CA and the broker's certificate for 127.0.0.1; another CA that
    // vouches for nothing here; the broker's password file and the user's.
    ASSERT_EQ(system(("(cd " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
                      " -days 1 -subj /CN=test-ca && openssl req -x509 -newkey rsa:2048 -nodes"
                      " -keyout other.key -out other.crt -days 1 -subj /CN=other-ca && openssl"
                      " req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj"
                      " /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl"
                      " x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out"
                      " srv.crt -days 1 -extfile ext && mosquitto_passwd -b -c passwd car7 s3cret"
                      " && chmod 0644 * && printf 's3cret\\n' >pw && printf 'guess\\n' >wrong-pw"
                      " && chmod 600 pw wrong-pw) >/dev/null 2>&1")
                         .c_str()),
              0);
    broker.Configure("allow_anonymous false\npassword_file " + dir + "/passwd\ncafile " + dir +
                     "/ca.crt\ncertfile " + dir + "/srv.crt\nkeyfile " + dir + "/srv.key");
    const std::string why = broker.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    const std::string plain = "mqtt://127.0.0.1:" + std::to_string(broker.port());

    // Options after --mqtt, split at spaces: TLS and PLAIN are the broker's
    // URLs, DIR/ its directory; ENV=P gives the password in the environment.
    const struct {
        const char *options;
        int status;       // exit status
        const char *log;  // in the log
    } cases[] = {
        {"TLS --cafile DIR/ca.crt --username car7 --password-file DIR/pw", 0,
         "1 records published, 1 delivered"},
        {"ENV=s3cret TLS --cafile DIR/ca.crt --username car7 --tls-version tlsv1.2", 0,
         "1 records published, 1 delivered"},
        {"TLS --cafile DIR/ca.crt --username car7 --password-file DIR/wrong-pw", 0,
         "refused the connection"},
        {"TLS --cafile DIR/other.crt --username car7 --password-file DIR/pw", 0,
         "certificate verify failed"},
        {"PLAIN --username car7 --password-file DIR/pw", 0, "cannot connect to"},
        // Options that cannot work together.
        {"PLAIN --cafile DIR/ca.crt", 2, "need an mqtts://"},
        {"TLS --cert DIR/srv.crt", 2, "--cert and --key go together"},
        {"TLS --password-file DIR/pw", 2, "a password needs --username"},
        {"TLS --cafile DIR/missing.crt", 2, "cannot read"},
        {"TLS --tls-version sslv3", 2, "tlsv1.2 or"},
    };
    const std::string tmp = testsupport::MakeTempDir("mqtt-secure");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> args = {DIAGCTL_BIN, "record",      "--pps", tmp,     "--count",
                                         "1",         "--host-name", "car7",  "--mqtt"};
        std::istringstream options(c.options);
        for (std::string o; options >> o;) {
            if (o.rfind("DIR/", 0) == 0) o = dir + o.substr(3);
            if (o.rfind("ENV=", 0) == 0) setenv("DIAGCTL_MQTT_PASSWORD", o.c_str() + 4, 1);
            if (o.rfind("ENV=", 0) != 0)
                args.push_back(o == "TLS" ? tls : o == "PLAIN" ? plain : o);
        }
        args.push_back("identity");
        testsupport::Child rec;
        rec.Start(args, "", tmp + "/err");
        unsetenv("DIAGCTL_MQTT_PASSWORD");
        const int status = rec.Wait(30000);
        const std::string log = testsupport::ReadFile(tmp + "/err");
        ASSERT_TRUE(WIFEXITED(status)) << log;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace diagctl
