// The tenant list of a login as the matrix confirms it.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "protocol/access.h"

using namespace arvendo;

TEST(AuthorizedTenants, RefusesEverythingTheMatrixDidNotConfirm) {
  for (const Json& answer : {
           // Refused: an empty, missing or non-array list, duplicates, a non-string entry, a list
           // without the current tenant, several tenants without is_master set to boolean true,
           // and an answer that is not an object.
           Json{{"is_master", true}, {"allowed_tenants", Json::array()}},
           Json{{"is_master", true}},
           Json{{"is_master", true}, {"allowed_tenants", "VORELIA"}},
           Json{{"is_master", true}, {"allowed_tenants", {"VORELIA", "VORELIA"}}},
           Json{{"is_master", true}, {"allowed_tenants", {"VORELIA", "OUTRO"}}},
           Json{{"is_master", true}, {"allowed_tenants", {"VORELIA", 3}}},
           Json{{"is_master", true}, {"allowed_tenants", {"QSD", "ARVENDO3"}}},  // current tenant missing
           Json{{"allowed_tenants", {"VORELIA", "QSD"}}},
           Json{{"is_master", false}, {"allowed_tenants", {"VORELIA", "QSD"}}},
           Json{{"is_master", "true"}, {"allowed_tenants", {"VORELIA", "QSD"}}},
           Json{{"is_master", 1}, {"allowed_tenants", {"VORELIA", "QSD"}}},
           Json::array(),
       }) {
    // Every refusal must be a ProtocolError with this exact message, whatever the reason.
    try {
      authorized_tenants(answer, "VORELIA");
      ADD_FAILURE() << "accepted " << answer.dump();
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), "A matriz nao confirmou os contratantes deste login.") << answer.dump();
    }
  }
}

TEST(AuthorizedTenants, AcceptsInTheMatrixOrder) {
  // A single-tenant list naming the current tenant is accepted whether is_master is absent or
  // false.
  EXPECT_EQ(authorized_tenants(Json{{"allowed_tenants", {"VORELIA"}}}, "VORELIA"),
            std::vector<std::string>{"VORELIA"});
  EXPECT_EQ(authorized_tenants(Json{{"is_master", false}, {"allowed_tenants", {"QSD"}}}, "QSD"),
            std::vector<std::string>{"QSD"});
  // A master login's list is returned in the order given, with the current tenant allowed anywhere
  // in it, here last.
  EXPECT_EQ(authorized_tenants(Json{{"is_master", true}, {"allowed_tenants", {"ARVENDO3", "VORELIA", "QSD"}}},
                               "QSD"),
            (std::vector<std::string>{"ARVENDO3", "VORELIA", "QSD"}));
}
