// document_fixture.h - the content documents' tests: JSON texts parsed by
// our reader into trees that the test owns until it ends.
#pragma once

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "docs/json.h"
#include "support/core_fixture.h"

class DocumentTest : public CoreTest {
   protected:
    // A parsed document (its top-level value as one unnamed node), or NULL
    // when the text is no JSON.
    Dictionary *Parse(const std::string &text) {
        Dictionary *root = nullptr;
        Dictionary_Create(&root);
        Roots.push_back(root);
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, root);
        int32_t ok = Json_ParseBuffer(json, text.data(), (int32_t)text.size());
        Json_Delete(&json);
        EXPECT_EQ(1, ok) << text.substr(0, 200);
        return ok ? root : nullptr;
    }

    void TearDown() override {
        for (Dictionary *root : Roots) Dictionary_Delete(&root);
        Roots.clear();
        CoreTest::TearDown();
    }

    std::vector<Dictionary *> Roots;
};
