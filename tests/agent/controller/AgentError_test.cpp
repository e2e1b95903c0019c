// The error-type names an answer carries: looked up by row, so 26 is the
// last row's "maxErr", and every number outside 1 to 26 is "unknownErr".
#include "agent/controller/AgentError.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(AgentErrorTypes, NamesAreTakenByRow)
{
    const std::pair<int, const char *> cases[] = {{1, "apiErr"},      {4, "badJsonErr"}, {13, "genericErr"},
                                                  {25, "XmlErr"},     {26, "maxErr"},    {0, "unknownErr"},
                                                  {27, "unknownErr"}, {-3, "unknownErr"}};
    for (const auto &c : cases)
        EXPECT_EQ(getErrorTypeName(c.first), c.second) << c.first;
}

TEST(AgentErrorTypes, EntriesFromATextOrAnExceptionTakeTheirTypes)
{
    AgentError text("lost"), standard(std::runtime_error("broke")), typed(17, "no log\n");
    EXPECT_EQ(text.type, 24);
    EXPECT_EQ(text.typeName, "unknownErr");
    EXPECT_EQ(standard.type, 13);
    EXPECT_EQ(standard.typeName, "genericErr");
    EXPECT_EQ(standard.message, "broke");
    EXPECT_EQ(typed.typeName, "logInitErr");
    EXPECT_EQ(typed.message, "no log\n");
}
