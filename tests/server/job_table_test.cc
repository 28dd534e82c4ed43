// Job records, job_store.json and the job table: the file's exact bytes, the
// loader's errors, start-up recovery, dispatch's choice of jobs and the active
// job count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/file.h"
#include "jobs/job_record.h"
#include "jobs/job_store.h"
#include "jobs/job_table.h"
#include "test_support.h"

namespace mivo::server {
namespace {

JobRecord job(std::string id, JobStatus status, uint32_t attempts = 0, uint32_t max_attempts = 3) {
  JobRecord r;
  r.job_id = std::move(id);
  r.status = status;
  r.tenant = "t";
  r.database = "d";
  r.collection = "c";
  r.created_at = "100";
  r.attempts = attempts;
  r.max_attempts = max_attempts;
  return r;
}

// Keys records by job_id the way the table holds them. std::map::emplace keeps the first record of
// a repeated id, so this helper cannot express duplicates; the Recovery test passes its duplicate
// straight to recover_jobs.
std::map<std::string, JobRecord> by_id(std::vector<JobRecord> records) {
  std::map<std::string, JobRecord> m;
  for (JobRecord& r : records) m.emplace(r.job_id, std::move(r));
  return m;
}

TEST(JobStoreFile, WrittenFormAndOrder) {
  // The empty table is written with two-space indents and no trailing line feed, the same bytes a
  // missing file is created with.
  EXPECT_EQ(write_job_store_json({}), "{\n  \"jobs\": []\n}");

  test::ScratchDir dir;
  const std::string path = dir.file("job_store.json");
  // The ids are ordered so that numeric order (1, 2, 10) differs from string order. The map sorts
  // by string, so the file and the load return job_1, job_10, job_2.
  ASSERT_TRUE(persist_job_store(path, by_id({job("job_2", JobStatus::kQueued), job("job_10", JobStatus::kQueued),
                                             job("job_1", JobStatus::kQueued)}))
                  .ok());
  Result<std::vector<JobRecord>> back = load_job_store(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].job_id, "job_1");
  EXPECT_EQ((*back)[1].job_id, "job_10");
  EXPECT_EQ((*back)[2].job_id, "job_2");

  JobRecord one = job("job_1", JobStatus::kQueued);
  // The file form puts one member per line in a fixed order and writes every absent optional as
  // null rather than leaving it out.
  EXPECT_EQ(write_job_store_json({one}),
            "{\n  \"jobs\": [\n    {\n      \"job_id\": \"job_1\",\n      \"job_type\": \"compact\",\n"
            "      \"status\": \"queued\",\n      \"tenant\": \"t\",\n      \"database\": \"d\",\n"
            "      \"collection\": \"c\",\n      \"snapshot_name\": null,\n      \"created_at\": \"100\",\n"
            "      \"started_at\": null,\n      \"completed_at\": null,\n      \"error\": null,\n"
            "      \"attempts\": 0,\n      \"max_attempts\": 3\n    }\n  ]\n}");
  one.job_type = JobType::kSnapshot;
  one.status = JobStatus::kSucceeded;
  one.snapshot_name = "s";
  one.started_at = "101";
  one.completed_at = "102";
  EXPECT_EQ(job_record_to_json(one),
            "{\"job_id\":\"job_1\",\"job_type\":\"snapshot\",\"status\":\"succeeded\",\"tenant\":\"t\","
            "\"database\":\"d\",\"collection\":\"c\",\"snapshot_name\":\"s\",\"created_at\":\"100\","
            "\"started_at\":\"101\",\"completed_at\":\"102\",\"error\":null,\"attempts\":0,\"max_attempts\":3}");
  Response r = job_response_json(one);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"job\":" + job_record_to_json(one) + "}");
}

TEST(JobStoreFile, Loader) {
  // A record prefix with no attempts or max_attempts members and no closing brace, so each case
  // can append members before closing it.
  const std::string head = R"({"jobs":[{"job_id":"job_1","job_type":"compact","status":"queued","tenant":"t",)"
                           R"("database":"d","collection":"c","created_at":"5")";
  struct Case {
    const char* name;
    std::string text;
    // The expected error is matched as a substring, so only the telling part of the message needs
    // to appear.
    std::string error;  // empty: loads
    uint32_t attempts = 0;
    uint32_t max_attempts = 3;
  };
  // A missing budget loads as 0/3, while max_attempts 0 is kept by the loader and repaired only by
  // recovery. The 11-element array form loads, but the 10-element one fails, naming 13 elements.
  // Variant names are case-sensitive and the check includes the single-l "canceled". 4294967296 is
  // one past the uint32_t maximum.
  const Case cases[] = {
      {"budget members absent", head + "}]}", "", 0, 3},
      {"max_attempts 0 kept as read", head + R"(,"max_attempts":0,"attempts":2}]})", "", 2, 0},
      {"unknown member ignored", head + R"(,"priority":7}]})", "", 0, 3},
      {"array form without budget",
       R"({"jobs":[["job_1","compact","queued","t","d","c",null,"5",null,null,null]]})", "", 0, 3},
      {"array form too short",
       R"({"jobs":[["job_1","compact","queued","t","d","c",null,"5",null,null]]})",
       "invalid length 10, expected struct JobRecord with 13 elements at line 1 column 68"},
      {"tenant and created_at missing", R"({"jobs":[{"job_id":"job_1","job_type":"compact","status":"queued",)"
                                        R"("database":"d","collection":"c"}]})",
       "missing field `tenant` at line 1 column 98"},
      {"status with a doubled l", R"({"jobs":[{"job_id":"job_1","job_type":"compact","status":"cancelled"}]})",
       "unknown variant `cancelled`"},
      {"duplicate member", head + R"(,"tenant":"u"}]})", "duplicate field `tenant`"},
      {"unknown status", R"({"jobs":[{"job_id":"job_1","job_type":"compact","status":"Queued"}]})",
       "unknown variant `Queued`, expected one of `queued`, `running`, `succeeded`, `failed`, `canceled`"},
      {"unknown job type", R"({"jobs":[{"job_id":"job_1","job_type":"compaction"}]})",
       "unknown variant `compaction`"},
      {"attempts too large", head + R"(,"attempts":4294967296}]})", "invalid value"},
      {"jobs missing", R"({"records":[]})", "missing field `jobs`"},
      {"trailing text", R"({"jobs":[]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<JobRecord>> r = parse_job_store(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].attempts, c.attempts);
      EXPECT_EQ((*r)[0].max_attempts, c.max_attempts);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(JobStoreFile, MissingFileCreatedWithParents) {
  test::ScratchDir dir;
  const std::string path = dir.file("a/b/job_store.json");
  // A missing file is not an error: the loader creates a/b and writes the empty store before
  // returning no records.
  Result<std::vector<JobRecord>> r = load_job_store(path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(*read_file(path), "{\n  \"jobs\": []\n}");
}

// A write that cannot finish leaves the previous file whole: the next start
// still loads it.
TEST(JobStoreFile, FailedRewriteLeavesPreviousFile) {
  test::ScratchDir dir;
  const std::string path = dir.file("job_store.json");
  ASSERT_TRUE(persist_job_store(path, by_id({job("job_1", JobStatus::kQueued)})).ok());
  const std::string before = *read_file(path);
  // A directory at path + ".tmp" makes the rewrite fail; the check below shows the old bytes
  // survive that failure.
  ASSERT_TRUE(create_dir_all(path + ".tmp").ok());  // the temporary name is taken
  EXPECT_FALSE(persist_job_store(path, by_id({job("job_1", JobStatus::kFailed)})).ok());
  EXPECT_EQ(*read_file(path), before);
}

TEST(JobTable, JobNumbers) {
  // The grammar is "job_", an optional single '+', then decimal digits with leading zeros allowed,
  // up to UINT64_MAX. A minus sign, no digits, a trailing space, "++", a wrong prefix or
  // UINT64_MAX + 1 give no number.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"job_7", 7},     {"job_+5", 5},   {"job_007", 7},   {"job_18446744073709551615", UINT64_MAX},
      {"job_-3", {}},   {"job_x1", {}},  {"job_", {}},     {"jobs_4", {}},
      {"job_+", {}},    {"job_1 ", {}},  {"job_++1", {}},  {"job_18446744073709551616", {}},
  };
  for (const auto& [id, n] : cases) EXPECT_EQ(job_number(id), n) << id;
}

TEST(JobTable, Recovery) {
  JobRecord interrupted = job("job_7", JobStatus::kRunning, 1, 3);
  interrupted.started_at = "200";
  JobRecord spent = job("job_12", JobStatus::kRunning, 3, 3);
  spent.started_at = "200";
  JobRecord zero_budget = job("job_+5", JobStatus::kFailed, 1, 0);
  JobRecord first = job("job_3", JobStatus::kQueued);
  JobRecord second = job("job_3", JobStatus::kCanceled);

  bool changed = false;
  // The second job_3 record follows the first, so recover_jobs, unlike by_id, keeps the later
  // record.
  JobTable t = recover_jobs({interrupted, spent, zero_budget, first, second, job("jobs_40", JobStatus::kQueued)},
                            changed);
  EXPECT_TRUE(changed);
  // The parsed numbers are 7, 12, 5 (from "job_+5") and 3, while "jobs_40" yields none. The
  // largest, 12, plus one gives 13.
  EXPECT_EQ(t.next_job_number, 13u);

  const JobRecord& a = t.records.at("job_7");
  EXPECT_EQ(a.status, JobStatus::kQueued);
  // An interrupted run counts as an attempt: 1 becomes 2, still within 3, so the job goes back to
  // the queue with started_at cleared.
  EXPECT_EQ(a.attempts, 2u);
  EXPECT_EQ(a.error, "recovered after restart");
  EXPECT_EQ(a.started_at, std::nullopt);

  const JobRecord& b = t.records.at("job_12");
  EXPECT_EQ(b.status, JobStatus::kFailed);
  // The spent job goes from 3 attempts to 4, exceeding max_attempts 3, so it fails instead of
  // requeueing, and completed_at stays unset.
  EXPECT_EQ(b.attempts, 4u);
  EXPECT_EQ(b.error, "retry budget exhausted (attempts=4, max_attempts=3)");
  EXPECT_EQ(b.completed_at, std::nullopt);

  // A stored max_attempts of 0 is replaced by the default 3.
  EXPECT_EQ(t.records.at("job_+5").max_attempts, 3u);
  EXPECT_EQ(t.records.at("job_3").status, JobStatus::kCanceled);  // the later record wins

  // The budget repair alone rewrites nothing.
  recover_jobs({zero_budget}, changed);
  EXPECT_FALSE(changed);
  // With no records, numbering starts at 1.
  EXPECT_EQ(recover_jobs({}, changed).next_job_number, 1u);

  test::ScratchDir dir;
  const std::string path = dir.file("job_store.json");
  ASSERT_TRUE(persist_job_store(path, by_id({zero_budget})).ok());
  const std::string before = *read_file(path);
  // Opening a store whose only change would be the budget repair leaves the file's bytes
  // untouched.
  ASSERT_TRUE(open_job_table(path).ok());
  EXPECT_EQ(*read_file(path), before);
  ASSERT_TRUE(persist_job_store(path, by_id({zero_budget, interrupted})).ok());
  Result<JobTable> opened = open_job_table(path);
  ASSERT_TRUE(opened.ok());
  // Index 1 is job_7 because '+' sorts before '7', so "job_+5" comes first. The requeue from
  // recovery was written back to the file.
  EXPECT_EQ(parse_job_store(*read_file(path))->at(1).status, JobStatus::kQueued);
}

// Running jobs fill slots out of `workers`. Queued jobs are considered in id string order: with 2
// workers and job_1 running, the one free slot goes to job_10 ahead of job_2 and job_3. A queued
// job whose budget is already spent is failed in place and takes no slot. `free` reports whether
// any slot was open, even when nothing was queued.
TEST(JobTable, DispatchChoosesInTextOrderWithinFreeSlots) {
  struct Case {
    const char* name;
    uint64_t workers;
    std::vector<JobRecord> records;
    std::vector<std::string> started;
    std::vector<std::string> failed;  // budget spent at dispatch
    bool slot_was_free;
  };
  const Case cases[] = {
      {"one slot left goes to job_10",
       2,
       {job("job_1", JobStatus::kRunning, 1), job("job_3", JobStatus::kQueued), job("job_10", JobStatus::kQueued),
        job("job_2", JobStatus::kQueued)},
       {"job_10"},
       {},
       true},
      {"no slot: nothing changes", 1, {job("job_1", JobStatus::kRunning, 1), job("job_2", JobStatus::kQueued)}, {}, {}, false},
      {"a spent budget takes no slot",
       1,
       {job("job_1", JobStatus::kQueued, 3, 3), job("job_2", JobStatus::kQueued)},
       {"job_2"},
       {"job_1"},
       true},
      {"slots free, nothing queued", 2, {job("job_1", JobStatus::kSucceeded)}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobTable t;
    t.records = by_id(c.records);
    bool free = false;
    EXPECT_EQ(start_queued_jobs(t, c.workers, free), c.started);
    EXPECT_EQ(free, c.slot_was_free);
    for (const std::string& id : c.started) {
      const JobRecord& r = t.records.at(id);
      EXPECT_EQ(r.status, JobStatus::kRunning);
      // Dispatch counts the start as an attempt, so a fresh job goes from 0 to 1.
      EXPECT_EQ(r.attempts, 1u);
      EXPECT_TRUE(r.started_at.has_value());
    }
    for (const std::string& id : c.failed) {
      const JobRecord& r = t.records.at(id);
      EXPECT_EQ(r.status, JobStatus::kFailed);
      EXPECT_EQ(r.error, "retry budget exhausted before dispatch (attempts=3, max_attempts=3)");
      EXPECT_TRUE(r.completed_at.has_value());
    }
  }
}

TEST(JobTable, ActiveCountAndPoisonedLock) {
  JobRecord other_db = job("job_4", JobStatus::kQueued);
  other_db.database = "d2";
  JobRecord other_coll = job("job_5", JobStatus::kRunning);
  other_coll.collection = "c2";
  JobTable t;
  t.records = by_id({job("job_1", JobStatus::kQueued), job("job_2", JobStatus::kRunning),
                     job("job_3", JobStatus::kFailed), other_db, other_coll});
  SharedJobTable shared(std::move(t));
  // Only queued and running records of the given tenant and database count. With collection "c",
  // job_1 is queued and job_2 running, while job_4 (other database) and job_5 (other collection)
  // drop out.
  ApiResult<ActiveJobs> c = count_active_jobs(shared, "t", "d", std::string_view("c"), std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().queued, 1u);
  EXPECT_EQ(c.value().running, 1u);
  ApiResult<ActiveJobs> db = count_active_jobs(shared, "t", "d", std::nullopt, std::nullopt);
  ASSERT_TRUE(db.ok());
  // Database-wide, the count is job_1, job_2 and job_5; job_3 is failed and job_4 is in d2.
  EXPECT_EQ(db.value().total(), 3u);

  // A holder that leaves by a broken invariant poisons the table for good.
  EXPECT_EQ(test::fatal_text([&] {
              SharedJobTable::Guard g = shared.lock();
              fatal("broken");
            }),
            "broken");
  ApiResult<ActiveJobs> after = count_active_jobs(shared, "t", "d", std::nullopt, std::string("rid"));
  ASSERT_FALSE(after.ok());
  // After the poisoning above, every later count fails with 500 instead of reading the table.
  EXPECT_EQ(after.error().status(), 500u);
  EXPECT_EQ(after.error().message, "job store lock poisoned");
}

TEST(JobRecordTime, WholeSeconds) {
  // The timestamp is whole seconds since the epoch: decimal digits only, with no leading zero and
  // no fraction.
  const std::string now = unix_timestamp_string();
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now.front(), '0');
  for (char c : now) EXPECT_TRUE(c >= '0' && c <= '9') << now;
}

}  // namespace
}  // namespace mivo::server
