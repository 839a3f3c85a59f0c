#pragma once
// Callback groups: links that share one callback function are called back
// once per cycle, when every member has delivered, with one status for the
// group. Groups started in synchronised mode also learn which member
// delivers last and how far the members lie apart.
#include <atomic>
#include <cstdint>

#include "kosp/client/link_table.h"

struct GroupMember {
    int32_t linkId;        // -1 for a keyword
    int32_t keywordIndex;  // -1 for a link
    int32_t size;
    int16_t format;
    int16_t xferReason;
    int32_t userStamp;
    double timeStamp;
    char tag[16];
    void* data;
    char name[200];
    GroupMember* next;
};

struct CallbackGroup {
    int16_t outstanding;   // members still to deliver in this cycle
    int16_t members;
    int16_t status;        // the status to deliver for the cycle
    int16_t state;         // 0 plain; 1 start-up, 2 to 4 settling, 5 synchronised
    int16_t consecutive;   // the leader's stamp advanced by exactly 1
    int32_t interval;      // effective interval, ms
    int32_t latencySpread; // ms
    int32_t stampSpread;
    int32_t leaderStamp;
    int32_t prevLeaderStamp;
    int32_t leader;
    int64_t leaderArrival;
    int32_t leaderArrivalUsec;
    int64_t prevLeaderArrival;
    int32_t prevLeaderArrivalUsec;
    LinkCallback callback;    // the group's key
    GroupMember* memberList;  // made on request by GetGroupMemberList
    CallbackGroup* next;
};

// Newest first; records stay while the process runs.
extern std::atomic<CallbackGroup*> grpTbl;

CallbackGroup* GetCallbackGroup(LinkCallback callback);
// The group of the callback, made when there is none; null for a null
// callback or without memory.
CallbackGroup* getGrpTblEntry(LinkCallback callback);
int addLinkToGroup(int lid);
int AddLinkToGroup(int lid);
int removeLinkFromGroup(int lid);
int RemoveLinkFromGroup(int lid);
// 1 when the group's callback may be called now (status then holds the
// group's status), 0 when the link waits for the other members.
int groupCanNotify(ConTblEntry* link, int* status);
GroupMember* GetGroupMemberList(CallbackGroup* group);

namespace kosp::client::detail {
void resetCallbackGroupState();
}
