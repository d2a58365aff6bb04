#pragma once

#include <cstdint>
#include <string>

#include <utility>

#include "database/goods_states.hpp"

namespace pricing::database {

// A script that holds a condition of GoodsStates is joined at compile time (its SqlText is the
// ...Text constant) and handed out, like the others, as a plain constant text (...Script).

// Run as one script at every start; every statement is IF NOT EXISTS, so an existing database
// keeps its tables and rows untouched.
inline constexpr const char* kSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS goods_pricing (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		isbn TEXT,
		book_name TEXT,
		author TEXT,
		publishing TEXT,
		out_id TEXT,
		quality TEXT,
		query_index INTEGER DEFAULT 0,
		user_id TEXT,
		price REAL,
		shipping_fee REAL,
		placeholder_down_price REAL, -- 占位降价
		min_shipping_fee REAL, -- 最低运费
		min_price REAL, -- 最低书价
		final_price REAL, -- 最终价格
		fail_count INTEGER DEFAULT 0,
		created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
		updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
	);

	CREATE TABLE IF NOT EXISTS lorvo_token (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		username TEXT NOT NULL,
		token TEXT NOT NULL,
		is_enable INTEGER DEFAULT 1,
		created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
	);

	CREATE INDEX IF NOT EXISTS idx_isbn ON goods_pricing(isbn);
	CREATE INDEX IF NOT EXISTS idx_out_id ON goods_pricing(out_id);

	CREATE TABLE IF NOT EXISTS lorvo_config (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		new_price REAL,
		placeholder_down_price REAL,
		min_shipping_fee REAL,
		min_price REAL,
		query_index INTEGER DEFAULT 0
	);
	)SQL";

// Columns that pricing_attempt gained after its first release, added to a database made before
// them (ALTER TABLE ... ADD COLUMN, in this order) before kAttemptIndexScript runs.
inline constexpr std::pair<const char*, const char*> kAttemptLaterColumns[] = {
    {"search_failure", "TEXT"}, {"market_status", "INTEGER"}, {"market_err_type", "TEXT"},
    {"market_message", "TEXT"}, {"kept_price", "REAL"}, {"hold_reason", "TEXT"}, {"review", "TEXT"}};

// Run after pricing_attempt has every column (IF NOT EXISTS, at every start).
inline constexpr const char* kAttemptIndexScript = R"SQL(
	-- The searches each token had refused: the token's health counts them through this range alone.
	-- Only refused searches have an entry, so a record that was not refused costs it nothing.
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_token_refused ON pricing_attempt(token_id, started_at)
		WHERE search_failure = 'refused';

	-- The books the seller asked to have priced again now ("reprice now"), oldest request first. A
	-- book keeps its price meanwhile; the cycle takes these before any other and removes the entry
	-- once it has searched for the book.
	CREATE TABLE IF NOT EXISTS goods_requeue (
		seq INTEGER PRIMARY KEY AUTOINCREMENT,
		goods_id INTEGER NOT NULL UNIQUE
	);
	)SQL";

// The books the seller paused: never picked (a first pricing, a repricing, a reprice now), each
// keeping its price, until resumed. An empty table costs the pick nothing; the pick reads it by
// its key (GoodsRepository's excluded tables). Run at every start.
inline constexpr const char* kPausedSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS goods_paused (
		goods_id INTEGER PRIMARY KEY
	);
	)SQL";

// The competition and the shop, one row per book, so that the stock list shows, sorts and filters
// by them without reading a decision record (some kilobytes each, with their listings): from the
// newest record whose search found listings, the lowest listing and the one the pick followed
// (each price plus shipping); from the newest record that posted or queued a price, what became of
// it (model::callback). Triggers on pricing_attempt keep it; a record never replaces a newer one's
// figures, so a callback noted late on an older record (replaced) leaves the newer state. Made
// and filled from the records once, when missing (createTables), after every column of
// pricing_attempt exists.
inline constexpr const char* kCompetitionSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS goods_competition (
		goods_id INTEGER PRIMARY KEY,
		listings_attempt_id INTEGER, -- the record the listings' figures come from
		lowest REAL, -- its lowest listing, price plus shipping
		followed REAL, -- the listing the pick chose, price plus shipping
		sync_attempt_id INTEGER, -- the newest record that posted or queued a price
		sync TEXT -- its callback: sent, failed, pending, given_up, unchanged, not_configured
	);
	-- The books whose shop has not got the current price: the list's filter reads these entries.
	CREATE INDEX IF NOT EXISTS idx_goods_competition_unsynced ON goods_competition(goods_id)
		WHERE sync IN ('failed', 'pending', 'given_up');

	-- json_valid first: a record whose listings do not read as JSON keeps its own write, and the
	-- book the figures it had.
	CREATE TRIGGER IF NOT EXISTS goods_competition_listings AFTER INSERT ON pricing_attempt
		WHEN new.goods_id IS NOT NULL AND new.preview = 0 AND new.search_failure IS NULL AND new.listings <> '[]'
			AND json_valid(new.listings) BEGIN
		INSERT INTO goods_competition (goods_id, listings_attempt_id, lowest, followed)
			VALUES (new.goods_id, new.id,
				(SELECT MIN(json_extract(value, '$.price') + IFNULL(json_extract(value, '$.shippingFee'), 0))
					FROM json_each(new.listings)),
				new.price + IFNULL(new.shipping_fee, 0))
			ON CONFLICT (goods_id) DO UPDATE SET listings_attempt_id = excluded.listings_attempt_id,
				lowest = excluded.lowest, followed = excluded.followed
			WHERE excluded.listings_attempt_id >= IFNULL(goods_competition.listings_attempt_id, 0);
	END;
	CREATE TRIGGER IF NOT EXISTS goods_competition_sync_insert AFTER INSERT ON pricing_attempt
		WHEN new.goods_id IS NOT NULL AND new.preview = 0 AND new.callback IS NOT NULL BEGIN
		INSERT INTO goods_competition (goods_id, sync_attempt_id, sync) VALUES (new.goods_id, new.id, new.callback)
			ON CONFLICT (goods_id) DO UPDATE SET sync_attempt_id = excluded.sync_attempt_id, sync = excluded.sync
			WHERE excluded.sync_attempt_id >= IFNULL(goods_competition.sync_attempt_id, 0);
	END;
	CREATE TRIGGER IF NOT EXISTS goods_competition_sync_update AFTER UPDATE OF callback ON pricing_attempt
		WHEN new.goods_id IS NOT NULL AND new.preview = 0 AND new.callback IS NOT NULL BEGIN
		INSERT INTO goods_competition (goods_id, sync_attempt_id, sync) VALUES (new.goods_id, new.id, new.callback)
			ON CONFLICT (goods_id) DO UPDATE SET sync_attempt_id = excluded.sync_attempt_id, sync = excluded.sync
			WHERE excluded.sync_attempt_id >= IFNULL(goods_competition.sync_attempt_id, 0);
	END;
	CREATE TRIGGER IF NOT EXISTS goods_competition_goods_delete AFTER DELETE ON goods_pricing BEGIN
		DELETE FROM goods_competition WHERE goods_id = old.id;
	END;

	INSERT INTO goods_competition (goods_id, listings_attempt_id, lowest, followed)
		SELECT goods_id, id,
			(SELECT MIN(json_extract(value, '$.price') + IFNULL(json_extract(value, '$.shippingFee'), 0))
				FROM json_each(listings)),
			price + IFNULL(shipping_fee, 0)
		FROM pricing_attempt WHERE id IN (SELECT MAX(id) FROM pricing_attempt WHERE goods_id IS NOT NULL AND preview = 0
			AND search_failure IS NULL AND listings <> '[]' AND json_valid(listings) GROUP BY goods_id)
		AND goods_id IN (SELECT id FROM goods_pricing);
	INSERT INTO goods_competition (goods_id, sync_attempt_id, sync)
		SELECT goods_id, id, callback FROM pricing_attempt WHERE id IN (SELECT MAX(id) FROM pricing_attempt
			WHERE goods_id IS NOT NULL AND preview = 0 AND callback IS NOT NULL GROUP BY goods_id)
		AND goods_id IN (SELECT id FROM goods_pricing)
		ON CONFLICT (goods_id) DO UPDATE SET sync_attempt_id = excluded.sync_attempt_id, sync = excluded.sync;
	)SQL";

// Tables and indexes beside the ones above, run after them at every start (each statement IF NOT
// EXISTS too).
inline constexpr auto kAttemptSchemaText = R"SQL(
	-- The decision record of every pricing cycle that picked a row: what was searched with which
	-- token, what the marketplace answered, how the formula came to the price, and what the shop
	-- answered to the callback. Listings are a JSON array of the answer's first ones.
	CREATE TABLE IF NOT EXISTS pricing_attempt (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		goods_id INTEGER, -- NULL for a preview
		preview INTEGER NOT NULL DEFAULT 0,
		started_at TEXT NOT NULL, -- UTC with milliseconds: 2024-05-01T08:30:00.123Z
		duration_ms INTEGER NOT NULL DEFAULT 0,
		token_id INTEGER, -- the lorvo_token row's id, never the token
		search_url TEXT,
		http_status INTEGER NOT NULL DEFAULT 0, -- 0: no answer
		outcome TEXT NOT NULL, -- priced, fallback, failed, no_token, store_failed
		error TEXT,
		listings TEXT NOT NULL DEFAULT '[]',
		chosen_position INTEGER,
		price REAL,
		shipping_fee REAL,
		placeholder_down_price REAL,
		min_shipping_fee REAL,
		min_price REAL,
		total REAL,
		floor_applied INTEGER,
		final_price REAL,
		callback TEXT, -- not_configured, sent, failed
		callback_status INTEGER,
		callback_error TEXT,
		sale_price INTEGER, -- hundredths, as posted
		cost INTEGER,
		search_failure TEXT, -- refused, no_listing, http_error, transport, unreadable; NULL: a listing was found
		market_status INTEGER, -- when the marketplace refused: its status, errType and message
		market_err_type TEXT,
		market_message TEXT,
		kept_price REAL, -- a priced book whose search gave no usable price kept this price
		hold_reason TEXT, -- a price the guard rails held for review: why
		review TEXT -- and what the seller answered: approved, rejected
	);

	-- The records of one book, newest first (the detail route, and the cap per book that every
	-- cycle enforces) are one range of this index read backwards, never a scan of every book's.
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_goods ON pricing_attempt(goods_id, id);
	-- Retention removes the oldest records first: a range of this index.
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_started_at ON pricing_attempt(started_at);
	-- The statistics count the records of the last hour and day by outcome, and per token: each
	-- count is a range of one of these, per outcome, whose entries are counted without reading a
	-- record (some kilobytes each, with their listings). At a record a second, a day is 86,400.
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_outcome ON pricing_attempt(preview, outcome, started_at);
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_token_outcome
		ON pricing_attempt(token_id, preview, outcome, started_at);
	-- A token's newest record.
	CREATE INDEX IF NOT EXISTS idx_pricing_attempt_token ON pricing_attempt(token_id, id);

	-- The books waiting for a price, in the order the cycle takes them (fewest failures, then the
	-- most recently updated): each cycle's pick is the first entry instead of a sort of the whole
	-- stock, and the stock list counts its waiting and failing books from these entries alone.
	-- Priced books, most of the stock, are not in it. SQLite uses a partial index only for a query
	-- that has its WHERE as one of its conditions: the pick and the list's status filter use the
	-- same condition (GoodsRow::waiting).
	CREATE INDEX IF NOT EXISTS idx_goods_pricing_queue ON goods_pricing(fail_count, updated_at DESC)
		WHERE )SQL" + GoodsRow::waiting + R"SQL(;

	-- The status of a book found by its id, without its row: a search of the stock counts the
	-- books it found by status (thousands for a common word in the titles) from these small
	-- entries instead of reading each book's row.
	CREATE INDEX IF NOT EXISTS idx_goods_pricing_status ON goods_pricing(id, final_price, fail_count);
	)SQL";
inline constexpr const char* kAttemptSchemaScript = kAttemptSchemaText.c_str();

// 1 for a row that meets the condition, else 0: a count kept by triggers adds it up.
template <std::size_t N>
constexpr auto oneIf(const SqlText<N>& condition) {
  return "(CASE WHEN " + condition + " THEN 1 ELSE 0 END)";
}

// Kept beside the goods table, so that the stock list reads them instead of the rows:
// - goods_title_search, the texts a seller searches by (title, author, publisher, ISBN, out_id) cut
//   in runs of three characters, letter case folded, so that a search for a part of any of them of
//   three characters or more ("harry" for "Harry Potter", the last digits of an ISBN) reads the
//   runs' entries instead of every row; the texts themselves stay only in goods_pricing. A search
//   shorter than a run scans them with SQLite's lower(), which folds ASCII letters only: the
//   index folds other scripts' letters too, so "ä" finds "Ä" only through the index. It holds the books up to the id in
//   goods_title_search_mark, so that a registration does not keep it (that cost a one-row commit
//   some 80 microseconds): the timer adds the newer books between cycles
//   (GoodsRepository::indexNewTitles), and a search reads the few books beyond the mark itself.
//   Triggers keep the indexed books right when a row is removed or its title changed, and index
//   a row inserted below the mark (an id given by hand).
// - goods_stock_count, one row with the stock's count and its waiting and failing books, kept by
//   triggers, so that the list's total is one row whatever the stock's size and however often it
//   changes. Waiting and failing are the conditions of the list's status filters (GoodsStates),
//   NULL counting as neither.
// Both must hold every row from the start: createTables runs this script, in one transaction,
// only while one of them is missing, and it fills them from the rows already there.
inline constexpr auto kStockSummaryText = R"SQL(
	CREATE VIRTUAL TABLE IF NOT EXISTS goods_title_search USING fts5(
		book_name, author, publishing, isbn, out_id, content = 'goods_pricing', content_rowid = 'id',
		tokenize = 'trigram case_sensitive 0');
	INSERT INTO goods_title_search (goods_title_search) VALUES ('rebuild');
	CREATE TABLE IF NOT EXISTS goods_title_search_mark (
		id INTEGER PRIMARY KEY CHECK (id = 1),
		through INTEGER NOT NULL -- the books with an id up to this one are in goods_title_search
	);
	INSERT OR REPLACE INTO goods_title_search_mark (id, through) SELECT 1, COALESCE(MAX(id), 0) FROM goods_pricing;

	CREATE TRIGGER IF NOT EXISTS goods_title_search_insert AFTER INSERT ON goods_pricing
		WHEN new.id <= (SELECT through FROM goods_title_search_mark) BEGIN
		INSERT INTO goods_title_search (rowid, book_name, author, publishing, isbn, out_id)
			VALUES (new.id, new.book_name, new.author, new.publishing, new.isbn, new.out_id);
	END;
	CREATE TRIGGER IF NOT EXISTS goods_title_search_delete AFTER DELETE ON goods_pricing
		WHEN old.id <= (SELECT through FROM goods_title_search_mark) BEGIN
		INSERT INTO goods_title_search (goods_title_search, rowid, book_name, author, publishing, isbn, out_id)
			VALUES ('delete', old.id, old.book_name, old.author, old.publishing, old.isbn, old.out_id);
	END;
	CREATE TRIGGER IF NOT EXISTS goods_title_search_update
		AFTER UPDATE OF id, book_name, author, publishing, isbn, out_id ON goods_pricing BEGIN
		INSERT INTO goods_title_search (goods_title_search, rowid, book_name, author, publishing, isbn, out_id)
			SELECT 'delete', old.id, old.book_name, old.author, old.publishing, old.isbn, old.out_id
			WHERE old.id <= (SELECT through FROM goods_title_search_mark);
		INSERT INTO goods_title_search (rowid, book_name, author, publishing, isbn, out_id)
			SELECT new.id, new.book_name, new.author, new.publishing, new.isbn, new.out_id
			WHERE new.id <= (SELECT through FROM goods_title_search_mark);
	END;

	CREATE TABLE IF NOT EXISTS goods_stock_count (
		id INTEGER PRIMARY KEY CHECK (id = 1),
		total INTEGER NOT NULL,
		waiting INTEGER NOT NULL,
		failing INTEGER NOT NULL
	);
	INSERT OR REPLACE INTO goods_stock_count (id, total, waiting, failing)
		SELECT 1, COUNT(*),
			COALESCE(SUM()SQL" + oneIf(GoodsRow::waiting) + R"SQL(), 0),
			COALESCE(SUM()SQL" + oneIf(GoodsRow::failing) + R"SQL(), 0)
		FROM goods_pricing;

	CREATE TRIGGER IF NOT EXISTS goods_stock_count_insert AFTER INSERT ON goods_pricing BEGIN
		UPDATE goods_stock_count SET
			total = total + 1,
			waiting = waiting + )SQL" + oneIf(NewGoodsRow::waiting) + R"SQL(,
			failing = failing + )SQL" + oneIf(NewGoodsRow::failing) + R"SQL(
		WHERE id = 1;
	END;
	CREATE TRIGGER IF NOT EXISTS goods_stock_count_delete AFTER DELETE ON goods_pricing BEGIN
		UPDATE goods_stock_count SET
			total = total - 1,
			waiting = waiting - )SQL" + oneIf(OldGoodsRow::waiting) + R"SQL(,
			failing = failing - )SQL" + oneIf(OldGoodsRow::failing) + R"SQL(
		WHERE id = 1;
	END;
	CREATE TRIGGER IF NOT EXISTS goods_stock_count_update AFTER UPDATE OF final_price, fail_count ON goods_pricing BEGIN
		UPDATE goods_stock_count SET
			waiting = waiting + )SQL" + oneIf(NewGoodsRow::waiting) + R"SQL(
				- )SQL" + oneIf(OldGoodsRow::waiting) + R"SQL(,
			failing = failing + )SQL" + oneIf(NewGoodsRow::failing) + R"SQL(
				- )SQL" + oneIf(OldGoodsRow::failing) + R"SQL(
		WHERE id = 1;
	END;
	)SQL";
inline constexpr const char* kStockSummaryScript = kStockSummaryText.c_str();

// A database made when goods_title_search held the titles alone, case kept: its index and the
// triggers that keep it go, to be made again by kStockSummaryScript in the same transaction.
inline constexpr const char* kTitleOnlySearchDropScript = R"SQL(
	DROP TRIGGER IF EXISTS goods_title_search_insert;
	DROP TRIGGER IF EXISTS goods_title_search_delete;
	DROP TRIGGER IF EXISTS goods_title_search_update;
	DROP TABLE IF EXISTS goods_title_search;
	)SQL";

// Run at start only when callback_retry is set: the callbacks still to be delivered, one per book
// (a newer price replaces the older one), kept across restarts.
inline constexpr const char* kOutboxSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS callback_outbox (
		goods_id INTEGER PRIMARY KEY,
		attempt_id INTEGER, -- the decision record each try is written into
		out_id TEXT NOT NULL,
		user_id TEXT NOT NULL,
		sale_price INTEGER NOT NULL, -- hundredths, as posted
		cost INTEGER NOT NULL,
		tries INTEGER NOT NULL DEFAULT 0,
		next_at INTEGER NOT NULL, -- Unix time in ms when the next try is due
		seq INTEGER NOT NULL -- grows with every price queued: a try answers only the price it sent
	);
	CREATE INDEX IF NOT EXISTS idx_callback_outbox_next_at ON callback_outbox(next_at);
	)SQL";

// Run at start only when a guard rail is set (max_drop_percent, max_rise_percent,
// outlier_percent): the prices held for the seller's review, one per book (a newer proposal
// replaces the older one), oldest first by seq. A held book is not picked while it is here.
inline constexpr const char* kReviewSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS price_review (
		seq INTEGER PRIMARY KEY AUTOINCREMENT,
		goods_id INTEGER NOT NULL UNIQUE,
		attempt_id INTEGER, -- the decision record that proposed it
		price REAL NOT NULL, -- the listing's amounts and the final price, as the cycle would store them
		shipping_fee REAL NOT NULL,
		final_price REAL NOT NULL,
		stored_price REAL, -- the price it would replace; NULL for a first pricing
		guard TEXT NOT NULL, -- max_drop, max_rise, outlier
		reason TEXT NOT NULL,
		percent REAL NOT NULL,
		limit_percent REAL NOT NULL,
		median REAL,
		held_at TEXT NOT NULL, -- UTC, as the records' started_at
		answering INTEGER NOT NULL DEFAULT 0 -- 1 while the seller's answer to it is being applied
	);
	-- An answer cut short by a stop left its proposal claimed: it waits for an answer again.
	UPDATE price_review SET answering = 0 WHERE answering <> 0;
	)SQL";

// Run at start only when reprice_after_hours is set: the cycle finds the priced row with the
// oldest price in a range of this index instead of scanning every row.
inline constexpr auto kRepriceSchemaText = R"SQL(
	CREATE INDEX IF NOT EXISTS idx_goods_pricing_reprice ON goods_pricing(updated_at)
		WHERE )SQL" + GoodsRow::priced + R"SQL(;
	)SQL";
inline constexpr const char* kRepriceSchemaScript = kRepriceSchemaText.c_str();

// Run at start only with reprice_adaptive (and reprice_after_hours): when each priced book is due
// to be searched again, and how many repricings in a row found its price unchanged. The cycle's
// pick reads the due books oldest due first through the index. A price stored outside the cycle
// (the review's approval, an import) gets a row due `hours` after it; one that is already there is
// the cycle's. The triggers are made again at each start, with the hours in force.
inline std::string adaptiveRepriceSchema(double hours) {
  const std::string seconds = std::to_string(static_cast<int64_t>(hours * 3600));
  return R"SQL(
	CREATE TABLE IF NOT EXISTS goods_reprice_due (
		goods_id INTEGER PRIMARY KEY,
		due_at TEXT NOT NULL, -- UTC, as updated_at
		unchanged INTEGER NOT NULL DEFAULT 0 -- repricings in a row that found the same price
	);
	CREATE INDEX IF NOT EXISTS idx_goods_reprice_due ON goods_reprice_due(due_at);
	DROP TRIGGER IF EXISTS goods_reprice_due_priced;
	CREATE TRIGGER goods_reprice_due_priced AFTER UPDATE OF final_price ON goods_pricing
		WHEN )SQL" + std::string(NewGoodsRow::priced.c_str()) + R"SQL(
		BEGIN
			INSERT OR IGNORE INTO goods_reprice_due (goods_id, due_at, unchanged)
				VALUES (new.id, datetime(new.updated_at, '+)SQL" + seconds + R"SQL( seconds'), 0);
		END;
	DROP TRIGGER IF EXISTS goods_reprice_due_deleted;
	CREATE TRIGGER goods_reprice_due_deleted AFTER DELETE ON goods_pricing
		BEGIN
			DELETE FROM goods_reprice_due WHERE goods_id = old.id;
		END;
	-- Books priced before the table was kept are due as they would have been.
	INSERT OR IGNORE INTO goods_reprice_due (goods_id, due_at, unchanged)
		SELECT id, datetime(updated_at, '+)SQL" + seconds + R"SQL( seconds'), 0 FROM goods_pricing
		WHERE )SQL" + std::string(GoodsRow::priced.c_str()) + R"SQL(;
	)SQL";
}

}  // namespace pricing::database
