// A stranger on the wall's network: it asks the leader for its time as any follower would, then
// sends clock answers OFFSET_MS ahead of the leader's time to each TARGET:PORT every 20 ms for
// SECONDS, from its own address. It cannot see the requests they answer, so each answer is sent
// twice, echoing a request stamped 1 ms ago on the machine's monotonic clock and on its time of
// day: the stamps a follower's clock may use.
//
//   wall_stranger LEADER PORT OFFSET_MS SECONDS TARGET:PORT...
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/net/net.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

GstClockTime now_on(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<GstClockTime>(t.tv_sec) * GST_SECOND + static_cast<GstClockTime>(t.tv_nsec);
}

void send_answer(GSocket *socket, GSocketAddress *to, GstClockTime local, GstClockTime remote)
{
    GstNetTimePacket *packet = gst_net_time_packet_new(nullptr);
    packet->local_time = local;
    packet->remote_time = remote;
    gst_net_time_packet_send(packet, socket, to, nullptr);
    gst_net_time_packet_free(packet);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        g_printerr("usage: wall_stranger LEADER PORT OFFSET_MS SECONDS TARGET:PORT...\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    const auto port = static_cast<guint16>(std::atoi(argv[2]));
    const gint64 offset = std::atoll(argv[3]) * static_cast<gint64>(GST_MSECOND);
    const gint64 until = g_get_monotonic_time() + std::atoll(argv[4]) * G_USEC_PER_SEC;
    GSocket *socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GSocketAddress *leader = g_inet_socket_address_new_from_string(argv[1], port);
    std::vector<GSocketAddress *> targets;
    for (int i = 5; i < argc; ++i) {
        gchar **parts = g_strsplit(argv[i], ":", 2);
        if (parts[0] != nullptr && parts[1] != nullptr) {
            targets.push_back(
                g_inet_socket_address_new_from_string(parts[0], static_cast<guint>(std::atoi(parts[1]))));
        }
        g_strfreev(parts);
    }
    if (socket == nullptr || leader == nullptr) {
        g_printerr("wall_stranger: no socket\n");
        return 1;
    }
    g_socket_set_blocking(socket, FALSE);
    // The leader's time less the machine's monotonic one, from its latest answer.
    gint64 leader_less_machine = 0;
    bool learnt = false;
    int sent = 0;
    while (g_get_monotonic_time() < until) {
        send_answer(socket, leader, now_on(CLOCK_MONOTONIC), GST_CLOCK_TIME_NONE);
        // The framework's receive waits out a socket with nothing to read: only read a ready one.
        g_usleep(20000);
        GstNetTimePacket *answer = nullptr;
        GSocketAddress *from = nullptr;
        while ((g_socket_condition_check(socket, G_IO_IN) & G_IO_IN) != 0 &&
               (answer = gst_net_time_packet_receive(socket, &from, nullptr)) != nullptr) {
            g_clear_object(&from);
            const GstClockTime back = now_on(CLOCK_MONOTONIC);
            leader_less_machine = GST_CLOCK_DIFF((answer->local_time + back) / 2, answer->remote_time);
            learnt = true;
            gst_net_time_packet_free(answer);
        }
        if (!learnt) {
            continue;
        }
        const auto forged = static_cast<GstClockTime>(static_cast<gint64>(now_on(CLOCK_MONOTONIC)) +
                                                      leader_less_machine + offset);
        for (GSocketAddress *to : targets) {
            send_answer(socket, to, now_on(CLOCK_MONOTONIC) - GST_MSECOND, forged);
            send_answer(socket, to, now_on(CLOCK_REALTIME) - GST_MSECOND, forged);
            sent += 2;
        }
    }
    g_print("wall_stranger: %d answers sent\n", sent);
    for (GSocketAddress *to : targets) {
        g_object_unref(to);
    }
    g_object_unref(leader);
    g_object_unref(socket);
    return 0;
}
