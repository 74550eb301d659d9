#pragma once
// A database engine that writes down every statement sent through it, for
// tests that hold a piece of code to a fixed number of queries.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace corvane::test {

class CountingConnection : public store::Connection {
public:
    CountingConnection(store::Engine::Lease lease, std::vector<std::string>& log)
        : m_lease(std::move(lease)), m_log(log) {}
    store::Dialect dialect() const override { return m_lease->dialect(); }
    void begin(bool write) override { m_lease->begin(write); }
    void commit() override { m_lease->commit(); }
    bool rollback() noexcept override { return m_lease->rollback(); }
    store::Rows query(const std::string& sql, std::span<const store::Value> params) override {
        m_log.push_back(sql);
        return m_lease->query(sql, params);
    }
    int64_t execute(const std::string& sql, std::span<const store::Value> params) override {
        m_log.push_back(sql);
        return m_lease->execute(sql, params);
    }
    int64_t insert(const std::string& sql, std::span<const store::Value> params) override {
        m_log.push_back(sql);
        return m_lease->insert(sql, params);
    }
    std::vector<std::string> table_names() override { return m_lease->table_names(); }
    std::vector<std::string> column_names(std::string_view table) override {
        return m_lease->column_names(table);
    }
    std::vector<std::string> index_names() override { return m_lease->index_names(); }

private:
    store::Engine::Lease m_lease;
    std::vector<std::string>& m_log;
};

// Every statement of every connection it lends is added to `log`, which
// must outlive it; the statements go on to `inner`.
class CountingEngine : public store::Engine {
public:
    CountingEngine(std::shared_ptr<store::Engine> inner, std::vector<std::string>& log)
        : Engine(inner->url(), inner->dialect()), m_inner(std::move(inner)), m_log(log) {}

protected:
    std::unique_ptr<store::Connection> open_connection() override {
        return std::make_unique<CountingConnection>(m_inner->acquire(), m_log);
    }

private:
    std::shared_ptr<store::Engine> m_inner;
    std::vector<std::string>& m_log;
};

}  // namespace corvane::test
