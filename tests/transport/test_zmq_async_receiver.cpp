// The subscription receiver against the test publisher: callbacks per
// topic, silence reports, aliases, broken messages and callbacks that
// throw, requests through futures and following a server that moved.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/naming/ens_info.h"
#include "varim/transport/async_receiver.h"
#include "varim/transport/zmq_async_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;

namespace {

// What a callback received, for the test thread to wait on.
class Inbox {
public:
    AsyncReceiver::Callback callback() {
        return [this](EqData& value) {
            std::lock_guard<std::mutex> lock(mutex_);
            values_.push_back(value);
            arrived_.notify_all();
        };
    }

    // Waits until a value satisfying `wanted` has arrived.
    template <typename Pred>
    bool wait_for(Pred wanted, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            for (const auto& v : values_)
                if (wanted(v)) return true;
            return false;
        });
    }

    bool wait_for_error(int code, std::chrono::milliseconds timeout = 30s) {
        return wait_for([code](const EqData& v) { return v.error() == code; }, timeout);
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }

    std::size_t count_errors(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(values_.begin(), values_.end(),
                                                      [code](const EqData& v) { return v.error() == code; }));
    }

    std::vector<EqData> values() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<EqData> values_;
};

ZmqConnectionInfo info_for(const ZmqTestPublisher& publisher) {
    ZmqConnectionInfo info;
    info.host = "127.0.0.1";
    info.subscription_port = publisher.port();
    return info;
}

// The same server reached through the alias "ALIAS".
ZmqConnectionInfo alias_info_for(const ZmqTestPublisher& publisher) {
    ZmqConnectionInfo info = info_for(publisher);
    info.is_alias = true;
    info.alias_name = "ALIAS";
    return info;
}

AsyncReceiver::Timing silence_after(std::chrono::milliseconds period) {
    AsyncReceiver::Timing timing;
    timing.silence = period;
    return timing;
}

const EqAdr address("F/D/L/P");

TEST(AsyncReceiver, DeliversPublicationsPerTopic) {
    ZmqTestPublisher publisher;
    Inbox first, second;
    AsyncReceiver receiver(address, nullptr, info_for(publisher));
    receiver.push_request(address, first.callback()).get();
    receiver.push_request(EqAdr("F/D/L/Q"), second.callback()).get();
    ASSERT_TRUE(publisher.wait_for_subscription(std::string("F/D/L/P\0", 8)));
    ASSERT_TRUE(publisher.wait_for_subscription(std::string("F/D/L/Q\0", 8)));

    EqData published;
    published.set(5);
    publisher.publish(address, published);
    ASSERT_TRUE(first.wait_for([](const EqData& v) { return v.error() == 0; }));
    EXPECT_EQ(first.values().front(), published);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 0u);

    // Unsubscribed: nothing more arrives for it.
    receiver.push_request(address, nullptr).get();
    publisher.publish(address, EqData());
    publisher.publish(EqAdr("F/D/L/Q"), EqData());
    ASSERT_TRUE(second.wait_for([](const EqData&) { return true; }));
    EXPECT_EQ(first.count(), 1u);
}

TEST(AsyncReceiver, RequestsCompleteThroughTheirFutures) {
    ZmqTestPublisher publisher;
    Inbox first, second;
    AsyncReceiver receiver(address, nullptr, info_for(publisher));
    receiver.push_request(address, first.callback()).get();
    // A second subscription keeps the first callback and still succeeds.
    EXPECT_NO_THROW(receiver.push_request(address, second.callback()).get());
    // Ending a subscription that does not exist succeeds too.
    EXPECT_NO_THROW(receiver.push_request(EqAdr("X/Y/Z/W"), nullptr).get());

    // A topic with the heartbeat prefix is refused with code 5.
    EqAdr reserved;
    reserved.set_facility("* A");
    reserved.set_device("D");
    reserved.set_location("L");
    reserved.set_property("P");
    try {
        receiver.push_request(reserved, first.callback()).get();
        FAIL() << "no exception";
    } catch (const ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), 5);
    }

    ASSERT_TRUE(publisher.wait_for_subscription(std::string("F/D/L/P\0", 8)));
    publisher.publish(address, EqData());
    ASSERT_TRUE(first.wait_for([](const EqData&) { return true; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.count(), 0u);
}

TEST(AsyncReceiver, UnservedRequestsBreakTheirPromises) {
    ZmqTestPublisher publisher;
    std::vector<std::future<void>> futures;
    {
        Inbox inbox;
        AsyncReceiver receiver(address, nullptr, info_for(publisher));
        for (int i = 0; i < 5; ++i)
            futures.push_back(receiver.push_request(EqAdr(tovik::cat("F/D/L/P", i)), inbox.callback()));
    }
    try {
        futures.back().get();
        FAIL() << "the last request was served";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(AsyncReceiver, ReportsSilenceWithError117) {
    ZmqTestPublisher publisher;
    publisher.start_heartbeats(20ms);  // heartbeats are no data
    Inbox inbox;
    const auto start = std::chrono::steady_clock::now();
    AsyncReceiver receiver(address, nullptr, info_for(publisher), silence_after(400ms));
    receiver.push_request(address, inbox.callback()).get();

    ASSERT_TRUE(inbox.wait_for_error(ERR_CONNECTION_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    const EqData report = inbox.values().front();
    EXPECT_EQ(report.error(), 117);
    EXPECT_EQ(report.get_string_view(), "connection timeout");
}

// A server whose subscription port is 0: the first connection fails.
ZmqConnectionInfo nowhere() {
    ZmqConnectionInfo info;
    info.host = "127.0.0.1";
    info.subscription_port = 0;
    return info;
}

TEST(AsyncReceiver, StaysUpWithoutAConnection) {
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, nowhere(), silence_after(200ms));
    receiver.push_request(address, inbox.callback()).get();
    EXPECT_TRUE(inbox.wait_for_error(ERR_CONNECTION_TIMEOUT));
}

// Silence is counted from the first subscription: a receiver that stood
// idle longer than a silent period reports none sooner than a whole period
// after it.
TEST(AsyncReceiver, SilenceCountsFromTheFirstSubscription) {
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, nowhere(), silence_after(400ms));
    std::this_thread::sleep_for(900ms);  // a report to nobody came meanwhile
    const auto subscribed = std::chrono::steady_clock::now();
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(inbox.wait_for_error(ERR_CONNECTION_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 400ms);
}

// Not even a heartbeat for a whole silent period: the connection may be
// gone unnoticed, so the receiver makes it afresh, and its subscriptions
// reach the server again. Heartbeats alone keep the connection.
TEST(AsyncReceiver, ConnectsAgainAfterAPeriodWithoutAnyMessage) {
    const std::string topic("F/D/L/P\0", 8);
    const auto subscriptions = [&topic](ZmqTestPublisher& publisher) {
        const auto events = publisher.subscription_events();
        return std::count(events.begin(), events.end(), tovik::cat(char(1), topic));
    };

    ZmqTestPublisher quiet;
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, info_for(quiet), silence_after(300ms));
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(quiet.wait_for_subscription(topic));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (subscriptions(quiet) < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(subscriptions(quiet), 2);

    ZmqTestPublisher beating;
    beating.start_heartbeats(20ms);
    Inbox reports;
    AsyncReceiver kept(address, nullptr, info_for(beating), silence_after(1s));
    kept.push_request(address, reports.callback()).get();
    ASSERT_TRUE(beating.wait_for_subscription(topic));
    // Two silent periods reported, each with heartbeats inside it.
    const auto later = std::chrono::steady_clock::now() + 30s;
    while (reports.count_errors(ERR_CONNECTION_TIMEOUT) < 2 && std::chrono::steady_clock::now() < later)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(reports.count_errors(ERR_CONNECTION_TIMEOUT), 2u);
    EXPECT_EQ(subscriptions(beating), 1);
}

TEST(AsyncReceiver, AliasSubscriptionReceivesTheAliasTopic) {
    ZmqTestPublisher publisher;
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, alias_info_for(publisher));
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(publisher.wait_for_subscription(std::string("ALIAS/D/L/P\0", 12)));

    EqData published;
    published.set(3);
    publisher.publish(EqAdr("ALIAS/D/L/P"), published);
    ASSERT_TRUE(inbox.wait_for_error(ERR_ALIAS_DISABLED));
    EXPECT_EQ(inbox.values().front().get_value<int>(), 3);

    // Ending the subscription ends the alias topic's subscription.
    receiver.push_request(address, nullptr).get();
    EXPECT_TRUE(publisher.wait_for_unsubscription(std::string("ALIAS/D/L/P\0", 12)));
}

TEST(AsyncReceiver, BrokenPublicationsAndThrowingCallbacksDoNotStopIt) {
    ZmqTestPublisher publisher;
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, info_for(publisher));
    std::atomic<int> thrown{0};
    receiver
        .push_request(EqAdr("F/D/L/THROW"),
                      [&](EqData&) {
                          ++thrown;
                          throw std::runtime_error("subscriber failure");
                      })
        .get();
    receiver
        .push_request(EqAdr("F/D/L/INT"),
                      [&](EqData&) {
                          ++thrown;
                          throw 42;
                      })
        .get();
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(publisher.wait_for_subscription(std::string("F/D/L/P\0", 8)));

    std::vector<char> header, wrong_type, value;
    write_frame(header, ZmqMessageHeader{ZmqTransactionType::publish, 1, 2, "F/D/L/P", ""});
    write_frame(wrong_type, ZmqMessageHeader{ZmqTransactionType::set, 1, 2, "F/D/L/P", ""});
    write_frame(value, EqData());
    const std::string topic("F/D/L/P\0", 8), header_text(header.begin(), header.end()),
        value_text(value.begin(), value.end());

    publisher.publish(EqAdr("F/D/L/THROW"), EqData());
    publisher.publish(EqAdr("F/D/L/INT"), EqData());
    publisher.send({topic, header_text.substr(0, 17), value_text});  // truncated header
    publisher.send({topic, std::string(wrong_type.begin(), wrong_type.end()), value_text});
    publisher.send({topic, header_text});                            // missing frame
    publisher.send({topic, header_text, value_text.substr(0, 40)});  // truncated value
    publisher.send({topic, header_text, std::string(64, '\x7f')});   // not a structure
    publisher.publish(address, EqData());

    EXPECT_TRUE(inbox.wait_for([](const EqData& v) { return v.error() == 0; }));
    EXPECT_EQ(inbox.count(), 1u);
    EXPECT_EQ(thrown, 2);
}

// A publication above the size limit takes the connection with it, and
// libzmq never makes it again by itself: the loss is told to the
// subscribers at once, well before any silence is, and data flows again.
TEST(AsyncReceiver, RecoversFromAPublicationLargerThanAnyValue) {
    ZmqTestPublisher publisher;
    Inbox inbox;
    AsyncReceiver receiver(address, nullptr, info_for(publisher));
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(publisher.wait_for_subscription(std::string("F/D/L/P\0", 8)));

    std::vector<char> header;
    write_frame(header, ZmqMessageHeader{ZmqTransactionType::publish, 1, 2, "F/D/L/P", ""});
    publisher.send({std::string("F/D/L/P\0", 8), std::string(header.begin(), header.end()),
                    std::string(ZmqAsyncClient::max_message_size + 1, 'x')});
    // The loss is told as a lost connection, not later as silence.
    EXPECT_TRUE(inbox.wait_for_error(ERR_NO_CONNECTION, 30s));
    EXPECT_EQ(inbox.count_errors(ERR_CONNECTION_TIMEOUT), 0u);

    bool arrived = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!arrived && std::chrono::steady_clock::now() < until) {
        publisher.publish(address, EqData());
        arrived = inbox.wait_for([](const EqData& v) { return v.error() == 0; }, 100ms);
    }
    EXPECT_TRUE(arrived);
}

TEST(AsyncReceiver, FollowsAServerThatMoved) {
    ZmqTestPublisher old_home, new_home;
    std::atomic<int> lookups{0};
    auto lookup = [&](EqAdr&, ENSinfo& answer) {
        ++lookups;
        answer.host = "127.0.0.1";
        answer.zmq_port_async = new_home.port();
        answer.zmq_port = 1;
        return 1;
    };
    Inbox inbox;
    AsyncReceiver receiver(address, lookup, info_for(old_home), silence_after(150ms));
    receiver.push_request(address, inbox.callback()).get();

    // The fourth silence report in a row, counted from the subscription,
    // comes with the new lookup.
    ASSERT_TRUE(new_home.wait_for_subscription(std::string("F/D/L/P\0", 8), 10s));
    EXPECT_EQ(lookups, 1);
    EXPECT_GE(inbox.count_errors(ERR_CONNECTION_TIMEOUT), 4u);

    new_home.publish(address, EqData());
    EXPECT_TRUE(inbox.wait_for([](const EqData& v) { return v.error() == 0; }));
}

// A server reached through an alias that moves to a plain one is
// subscribed under the address's own topic there.
TEST(AsyncReceiver, FollowsAnAliasThatBecamePlain) {
    ZmqTestPublisher old_home, new_home;
    auto lookup = [&](EqAdr&, ENSinfo& answer) {
        answer.host = "127.0.0.1";
        answer.zmq_port_async = new_home.port();
        answer.zmq_port = 1;
        return 1;
    };
    Inbox inbox;
    AsyncReceiver receiver(address, lookup, alias_info_for(old_home), silence_after(150ms));
    receiver.push_request(address, inbox.callback()).get();
    ASSERT_TRUE(old_home.wait_for_subscription(std::string("ALIAS/D/L/P\0", 12)));

    ASSERT_TRUE(new_home.wait_for_subscription(std::string("F/D/L/P\0", 8), 30s));
    const auto published = [] {
        EqData v;
        v.set(8);
        return v;
    }();
    // Published until it arrives: the subscription may reach the publisher
    // before the receiver has taken over its new routes.
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < until) {
        new_home.publish(address, published);
        arrived = inbox.wait_for([](const EqData& v) { return v.error() == 0 && v.get_value<int>() == 8; }, 100ms);
    }
    EXPECT_TRUE(arrived);
}

// The first lookup names a server without a subscription port, so the
// connection fails; the next finds it. The address's own topic must be
// subscribed there although the alias flag no longer changes.
TEST(AsyncReceiver, KeepsTheNewTopicsWhenConnectingToTheMovedServerFails) {
    ZmqTestPublisher old_home, new_home;
    std::atomic<int> lookups{0};
    auto lookup = [&](EqAdr&, ENSinfo& answer) {
        answer.host = "127.0.0.1";
        answer.zmq_port_async = ++lookups == 1 ? 0 : new_home.port();
        answer.zmq_port = 1;
        return 1;
    };
    Inbox inbox;
    AsyncReceiver receiver(address, lookup, alias_info_for(old_home), silence_after(150ms));
    receiver.push_request(address, inbox.callback()).get();

    ASSERT_TRUE(new_home.wait_for_subscription(std::string("F/D/L/P\0", 8), 30s));
    EXPECT_GE(lookups, 2);
    // And the subscription can end.
    receiver.push_request(address, {}).get();
    EXPECT_TRUE(new_home.wait_for_unsubscription(std::string("F/D/L/P\0", 8)));
}

TEST(AsyncReceiver, NeverLooksUpAnAddressWithAHost) {
    ZmqTestPublisher publisher;
    std::atomic<int> lookups{0};
    const EqAdr with_host("varimzmq://127.0.0.1/F/D/L/P");
    Inbox inbox;
    AsyncReceiver receiver(
        with_host, [&](EqAdr&, ENSinfo&) { return ++lookups, 0; }, info_for(publisher), silence_after(100ms));
    receiver.push_request(with_host, inbox.callback()).get();
    // Five silence reports: the fourth would have come with a lookup.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (inbox.count_errors(ERR_CONNECTION_TIMEOUT) < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(inbox.count_errors(ERR_CONNECTION_TIMEOUT), 5u);
    EXPECT_EQ(lookups, 0);
}

}  // namespace
