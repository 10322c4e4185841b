// The twelve image domains shared by the LM prompt and the semantic route table: one name, one
// description and the example utterances of each, in routing order.
#pragma once

#include <array>
#include <initializer_list>

namespace vorl::router::preset {

// Keeps the image classes as static text and hands them out by const reference, so that each
// consumer reads the same entries in the same order. The prompt code loops over the table and uses
// name and description, leaving the utterances aside. Plain standard types are enough here, so the
// header does not depend on the Python binding.
struct ImageDomain {
    // Doubles as the label the language model is told to answer with, so renaming one changes the
    // route values that callers receive. Names must stay distinct, as nothing here checks for
    // duplicates.
    const char *name;
    // Lands in the prompt on one line behind the name, so it must not contain a line break.
    const char *description;
    // Does not own its strings: it points to a backing array that lives as long as the static
    // table, because the table is brace-initialised in place. Copying an ImageDomain copies that
    // pointer and not the array, so an entry built from a temporary list would be left dangling.
    // The lists differ in length, from five entries for `table` to seven for `chart`, so loop over
    // them instead of assuming a size.
    std::initializer_list<const char *> utterances;
};

// The table is built on the first call, which C++ guarantees to happen once even with concurrent
// callers, and the reference stays valid until static objects are destroyed at exit. The count 12
// must change with the entries: a thirteenth entry does not compile, while a missing one compiles
// and leaves null pointers at the end, which must not reach the string concatenation in the prompt
// code.
inline const std::array<ImageDomain, 12> &image_domains() {
    // The outer braces belong to std::array and the inner ones to the C array inside it. The order
    // of the entries is also the order of the labels in the prompt.
    static const std::array<ImageDomain, 12> domains = {{
        {"general_image",
         "A generic image without specific technical or structured content, such as a photo of scenery, objects, or "
         "people.",
         {"a generic image", "photograph", "visual scene", "picture of a person or place", "natural scenery photo",
          "snapshot from daily life"}},
        {"scientific_diagram",
         "A visual illustration used to explain scientific concepts or processes, commonly found in academic or "
         "research contexts.",
         {"a labeled scientific diagram", "physics illustration", "biology diagram", "scientific flowchart",
          "annotated science image", "experimental setup sketch"}},
        {"engineering_diagram",
         "A detailed technical representation of an object or engineering system, such as blueprints, schematics, "
         "or floor plans.",
         {"CAD schematic", "technical blueprint", "engineering sketch", "mechanical layout",
          "electrical wiring diagram", "architectural plan"}},
        {"healthcare_x_ray",
         "A black-and-white medical image produced using X-ray technology to show bones or internal structures.",
         {"x-ray of bones", "radiograph", "medical x-ray image", "fracture x-ray", "chest radiograph",
          "dental x-ray"}},
        {"healthcare_mri_ct_scan",
         "A layered or 3D medical image produced by MRI or CT scans, showing detailed views of soft tissues or "
         "internal organs.",
         {"MRI scan", "CT scan", "cross-section medical image", "brain MRI", "abdomen CT scan",
          "layered scan of internal organs"}},
        {"financial_statement",
         "A financial document presenting data such as balance sheets, income statements, or cash flows, often in "
         "tabular or textual form.",
         {"balance sheet", "income statement", "financial report", "cash flow statement",
          "quarterly earnings summary", "corporate financial document"}},
        {"chart",
         "A data visualization such as a bar chart, line graph, or pie chart, used to represent trends or numerical "
         "comparisons.",
         {"line chart", "bar graph", "data visualization", "pie chart", "scatter plot", "sales trend chart",
          "KPI dashboard"}},
        {"organizational_chart",
         "A hierarchical diagram showing organizational structure and relationships between roles, titles, or "
         "departments.",
         {"org structure diagram", "company hierarchy", "staff reporting chart", "management structure",
          "department tree diagram"}},
        {"diagram",
         "A conceptual or process-oriented illustration such as flowcharts or system models, not specific to "
         "science or engineering.",
         {"block diagram", "workflow illustration", "process diagram", "conceptual flowchart", "logic model",
          "system overview diagram"}},
        {"nested_tables",
         "A complex table containing one or more tables embedded within other tables, used for hierarchical or "
         "grouped data.",
         {"table with merged cells", "multi-level tabular layout", "hierarchical data in tables",
          "embedded sub-tables", "grouped row-column table structure"}},
        {"table",
         "A standard table presenting data in rows and columns, without nested or embedded structures.",
         {"simple table", "tabular data", "grid of values", "spreadsheet layout", "plain data table"}},
        {"document",
         "An image showing a full page of textual content such as a letter, report, or form, with emphasis on "
         "written information.",
         {"scanned page", "text document", "PDF file", "typed report", "official letter", "application form",
          "printed contract page"}},
    }};
    return domains;
}

}  // namespace vorl::router::preset
