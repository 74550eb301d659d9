#include "store/store_fixture.hpp"

#include <algorithm>

namespace corvane::test {

void build_old_database(const store::SessionFactory& sessions, int version,
                        const std::vector<std::string>& leave_out) {
    store::Session session = sessions();
    for (const store::schema::Table& t : store::schema::tables()) {
        if (std::find(leave_out.begin(), leave_out.end(), t.name) != leave_out.end())
            continue;
        for (const std::string& sql :
             store::schema::create_statements(session.dialect(), t, version))
            session.connection().execute(sql, {});
    }
    if (version > 1)
        store::set_meta(session, store::SCHEMA_KEY, std::to_string(version));
    session.commit();
}

}  // namespace corvane::test
