#pragma once

// The project database ("project.qxproj" in a project bundle): its migration
// list, opening it, loading the one project it holds in one read transaction
// and saving a project over it in one write transaction.
//
// Every call blocks on file input and output: callers run them on the
// runtime's blocking pool.

#include <string>
#include <vector>

#include "quorel_sqlite_manager/manager.hpp"

namespace quorel_store {
struct Project;
}

namespace quorel_store_persistence::project {

using quorel_sqlite_manager::DatabasePool;
using quorel_sqlite_manager::DatabaseTransaction;
using quorel_sqlite_manager::Error;
using quorel_sqlite_manager::Result;

struct ProjectDatabase {
    // As the caller gave it.
    std::string path;
    DatabasePool pool;
};

// The eleven scripts of the project database, a new list on every call.
std::vector<std::string> migrations();

// Creates the file when missing and brings it to the latest schema.
Result<ProjectDatabase> open_database(const std::string& path);

// The project, read inside one transaction that is rolled back afterwards.
// A column that fails to read fails the whole load with an error naming its
// table, row id and column.
Result<quorel_store::Project> load(const ProjectDatabase& database);
Result<quorel_store::Project> load_project(DatabaseTransaction& transaction);
Result<std::string> load_name(const ProjectDatabase& database);

// Replaces the stored project with `project` in one transaction. Every row is
// built before anything is written: a project with two entities of one id in
// a table, or a required float that is not finite, is refused with an error
// naming it and the file keeps its previous content.
Result<void> save_project(const ProjectDatabase& database, const quorel_store::Project& project);

}  // namespace quorel_store_persistence::project
