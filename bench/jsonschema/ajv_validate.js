// ajv-validate: times one validation the way ajv is commonly run: strict
// mode off, formats from ajv-formats. node ajv_validate.js MODULES SCHEMA DOC [RESOURCE...]
const path = require("path");
const fs = require("fs");
const modules = process.argv[2];
const Ajv = require(path.join(modules, "ajv"));
const addFormats = require(path.join(modules, "ajv-formats"));
const [schemaPath, docPath, ...resources] = process.argv.slice(3);
const ajv = new Ajv({ strict: false, allErrors: false, logger: false });
addFormats(ajv);
for (const r of resources) ajv.addSchema(JSON.parse(fs.readFileSync(r, "utf8")));
const validate = ajv.compile(JSON.parse(fs.readFileSync(schemaPath, "utf8")));
const ok = validate(JSON.parse(fs.readFileSync(docPath, "utf8")));
console.log(ok ? "valid" : "invalid " + JSON.stringify(validate.errors.slice(0, 3)));
