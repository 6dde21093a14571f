// BusinessObjects.json: the data modules of the program folder, their providers, server methods and
// datasets offered by name, read at each start.
//
//   { "DataModules": [ { "Name": "Sales",
//       "Providers": [ { "Name": "Items",
//           "DataSet": { "Name": "qItems", "SQL": "select * from items where item_id >= :FROM_ID",
//                        "Params": [ { "Name": "FROM_ID", "DataType": "Integer", "Value": 0 } ] },
//           "UpdateTableName": "ITEMS", "PrimeFields": ["ITEM_ID"], "AutoIncrementField": "ITEM_ID",
//           "RefetchOnInsert": ["ITEM_ID", "CODE"], "UpdateMode": "upWhereKeyOnly", ... } ] } ] }
//
//   "DataSets": [ { "Name": "qTopItems", "SQL": "select ...", "Params": [...] } ],
//   "Methods": [ { "Name": "CustomerPoints", "StoredProc": "CUSTOMER_POINTS", "UseNoDataSet": true,
//       "Params": [ { "Name": "CUST_NO", "DataType": "Integer" },
//                   { "Name": "POINTS", "DataType": "Integer", "ParamType": "Output" } ],
//       "Aliases": ["Points"] } ]
//
// A method runs SQL (a select), StoredProc or its Provider's select; its other properties are
// optional: Description, Provider, GetParamsFromProvider, SendFieldProperties, UseNoDataSet,
// DelayedProcess, ThreadPriority (tpIdle .. tpTimeCritical), SoapService,
// BroadCastChangesToConnectedClients, CompareCurrentServerValuesOnUpdates, Aliases. A parameter's
// ParamType is Input (the default), Output, InputOutput or Result.
//
// Every provider property is optional: UpdateTableName, PrimeFields, RefetchOnInsert, AutoIncrementField,
// OracleSequence, NoSQLFields, UpdateMode (upWhereAll, upWhereChanged, upWhereKeyOnly), RefetchOnUpdates,
// CompareCurrentServerValuesOnUpdates, RetainCurrentValuesDataset, SendFieldProperties,
// BroadCastsToOriginalClient, ServerSideBroadCastFilter. Parameter types: String, Integer, SmallInt,
// LargeInt, Float, Currency, Boolean, Date, Time, DateTime, Memo, Blob (an "ft" prefix is allowed).
#pragma once

#include <string>

#include "platform/exceptions.h"
#include "services/business_objects.h"

namespace qzt {

// The message names the file, the line and the property (or the syntax error).
QZT_EXCEPTION(EBusinessObjectsFile);

inline constexpr const char* kBusinessObjectsFileName = "BusinessObjects.json";

// Registers the modules the text declares; `fileName` is used in messages. Raises EBusinessObjectsFile.
void LoadBusinessObjects(const std::string& text, const std::string& fileName,
                         TVornBusinessObjects& registry);
// The same for the file of the program folder; false (nothing registered) when there is no such file.
bool LoadBusinessObjectsFile(const std::string& programFolder, TVornBusinessObjects& registry);

}  // namespace qzt
